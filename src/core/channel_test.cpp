#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, RendezvousSendWaitsForReceiver) {
  Channel<int> ch(0);
  // Nobody receives: the send times out and the value is withdrawn.
  auto s = ch.Send(1, {}, 20ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadline()));
  // Had the timed-out send left its value in the slot, this would receive 1.
  EXPECT_FALSE(ch.Receive({}, 1ms));

  std::atomic<bool> received = false;
  std::jthread rx([&] {
    std::this_thread::sleep_for(30ms);
    auto v = ch.Receive();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
    received = true;
  });
  // Returns only once rx has taken the 7; the join then makes the flag's final value visible to
  // the check.
  ASSERT_TRUE(ch.Send(7));
  rx.join();
  EXPECT_TRUE(received);
}

TEST(ChannelTest, CapacityOneQueuesOneValue) {
  Channel<std::string> ch(1);
  ASSERT_TRUE(ch.Send("a", {}, 1ms));
  // "a" still fills the slot, so this send waits for room until its limit.
  auto second = ch.Send("b", {}, 20ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrDeadline()));
  EXPECT_EQ(ch.Receive().value(), "a");
}

TEST(ChannelTest, TokenAndCloseEndWaits) {
  Channel<int> ch(0);
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto r = ch.Receive(src.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  // No receiver exists, so only Close can end this send.
  auto s = ch.Send(3);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrClosed()));
  EXPECT_TRUE(Is(ch.Receive().error(), ErrClosed()));
}

TEST(ChannelTest, ManyProducersEveryValueDeliveredOnce) {
  Channel<int> ch(0);
  constexpr int kPer = 200;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      // Producer p sends p * 200 to p * 200 + 199, so the four cover 0 to 799 without overlap and
      // each count must be exactly 1.
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(p * kPer + i));
    });
  std::vector<int> seen(4 * kPer, 0);
  for (int i = 0; i < 4 * kPer; ++i) ++seen[ch.Receive().value()];
  for (int c : seen) EXPECT_EQ(c, 1);
}

// A value or a freed slot wakes one waiter; the cases below would hang or
// lose a value if that wake-up went to nobody or to a waiter on its way out.
class ChannelWakeTest : public ::testing::TestWithParam<int> {};

TEST_P(ChannelWakeTest, ManyBlockedSendersEachGetThroughOnce) {
  Channel<int> ch(GetParam());
  constexpr int kSenders = 24;
  std::atomic<int> sent{0};
  std::vector<std::jthread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      if (ch.Send(i, {}, 10s)) ++sent;
    });
  std::this_thread::sleep_for(20ms);  // most of them asleep by now
  std::vector<int> seen(kSenders, 0);
  for (int i = 0; i < kSenders; ++i) {
    auto v = ch.Receive({}, 10s);
    ASSERT_TRUE(v) << "a sender was left asleep after " << i << " values";
    ++seen[*v];
  }
  senders.clear();
  EXPECT_EQ(sent, kSenders);
  for (int c : seen) EXPECT_EQ(c, 1);
}

TEST_P(ChannelWakeTest, SendersGivingUpDoNotStrandTheOthers) {
  for (int round = 0; round < 20; ++round) {
    Channel<int> ch(GetParam());
    constexpr int kEach = 6;
    std::atomic<int> sent{0};
    std::vector<std::stop_source> stops(kEach);
    std::vector<std::jthread> senders;
    for (int i = 0; i < kEach; ++i) {
      // Cancelled, short time limit, no limit.
      senders.emplace_back([&, i] {
        auto st = ch.Send(1, stops[i].get_token());
        if (st) ++sent;
        else EXPECT_TRUE(Is(st.error(), ErrCanceled()));
      });
      senders.emplace_back([&] {
        auto st = ch.Send(1, {}, 5ms);
        if (st) ++sent;
        else EXPECT_TRUE(Is(st.error(), ErrDeadline()));
      });
      senders.emplace_back([&] { ASSERT_TRUE(ch.Send(2, {}, 10s)); ++sent; });
    }
    std::jthread canceller([&] {
      for (auto& s : stops) s.request_stop();
    });
    // Every value that a sender reported as sent is received, and the
    // senders without a limit all get through.
    int received = 0, patient = 0;
    while (patient < kEach) {
      auto v = ch.Receive({}, 10s);
      ASSERT_TRUE(v) << "stranded with " << patient << " of the patient senders through";
      ++received;
      patient += *v == 2 ? 1 : 0;
    }
    canceller.join();
    senders.clear();
    while (ch.Receive({}, 0ms)) ++received;
    EXPECT_EQ(received, sent);
  }
}

TEST_P(ChannelWakeTest, ReceiversGivingUpDoNotStrandTheOthers) {
  for (int round = 0; round < 20; ++round) {
    Channel<int> ch(GetParam());
    constexpr int kEach = 6;
    std::atomic<int> received{0}, patient{0};
    std::vector<std::stop_source> stops(kEach);
    std::vector<std::jthread> receivers;
    for (int i = 0; i < kEach; ++i) {
      receivers.emplace_back([&, i] {
        if (ch.Receive(stops[i].get_token())) ++received;
      });
      receivers.emplace_back([&] {
        if (ch.Receive({}, 5ms)) ++received;
      });
      receivers.emplace_back([&] {
        ASSERT_TRUE(ch.Receive({}, 10s));
        ++received;
        ++patient;
      });
    }
    std::jthread canceller([&] {
      for (auto& s : stops) s.request_stop();
    });
    // Enough values for the receivers without a limit, whoever takes them.
    int sent = 0;
    while (patient < kEach && sent <= 3 * kEach)
      if (ch.Send(0, {}, 1ms)) ++sent;
    canceller.join();
    receivers.clear();
    while (ch.Receive({}, 0ms)) ++received;
    EXPECT_EQ(received, sent);
  }
}

TEST_P(ChannelWakeTest, CloseEndsEveryWaiterOnBothSides) {
  Channel<int> empty(GetParam()), full(GetParam());
  if (GetParam() > 0) {
    ASSERT_TRUE(full.Send(0));
  }
  std::atomic<int> closed{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&] {
        auto r = empty.Receive();
        if (!r && Is(r.error(), ErrClosed())) ++closed;
      });
      waiters.emplace_back([&] {
        auto s = full.Send(1);
        if (!s && Is(s.error(), ErrClosed())) ++closed;
      });
    }
    std::this_thread::sleep_for(20ms);
    empty.Close();
    full.Close();
  }  // joins: a waiter left asleep would hang here
  EXPECT_EQ(closed, 16);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelWakeTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Rendezvous" : "OneSlot"; });

// How many of the next `waits` would spin.
int Spinning(SpinHistory& h, int waits) {
  int n = 0;
  for (int i = 0; i < waits; ++i) n += h.ShouldSpin() ? 1 : 0;
  return n;
}

TEST(SpinTest, ThreadStopsSpinningAfterMissesLongerEachTimeUntilAHit) {
  SpinHistory h;
  EXPECT_EQ(Spinning(h, 5), 5);
  for (unsigned i = 0; i < SpinHistory::kMissesBeforeBackOff - 1; ++i) h.Miss();
  EXPECT_TRUE(h.ShouldSpin()) << "a miss or two is chance";
  h.Miss();
  // The first pause skips 8 waits and the ninth spins again; after more misses the pause is 16.
  EXPECT_EQ(Spinning(h, 8), 0);
  EXPECT_TRUE(h.ShouldSpin());
  for (unsigned i = 0; i < SpinHistory::kMissesBeforeBackOff; ++i) h.Miss();
  EXPECT_EQ(Spinning(h, 16), 0) << "the pause doubles";
  EXPECT_TRUE(h.ShouldSpin());
  // Twenty more rounds would double the pause far beyond kLongestPause if it had no limit.
  for (int round = 0; round < 20; ++round)
    for (unsigned i = 0; i < SpinHistory::kMissesBeforeBackOff; ++i) h.Miss();
  EXPECT_EQ(Spinning(h, SpinHistory::kLongestPause), 0);
  EXPECT_TRUE(h.ShouldSpin()) << "the pause is bounded";
  h.Hit();
  for (unsigned i = 0; i < SpinHistory::kMissesBeforeBackOff; ++i) h.Miss();
  // Back to the first pause: 8 of the 9 waits are skipped and one spins.
  EXPECT_EQ(Spinning(h, 9), 1) << "a hit starts the pauses over";
}

}  // namespace
}  // namespace core
