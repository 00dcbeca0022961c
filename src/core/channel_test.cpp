/*
 * Exercises the channel's hand-over, its queueing and the three ways a wait can end, then the rule
 * that decides when a waiting thread still spins. The channel tests use short sleeps so that one
 * side is normally blocked before the other acts.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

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
