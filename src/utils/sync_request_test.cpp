#include "utils/sync_request.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support/test_support.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// The sync thread's side, run by the test: a round starts only after an ask.
void runRoundWhenAsked(const SyncOutcome& outcome) {
  // The ask is a flag the sync thread polls: nothing to wait on but it.
  if (testsupport::Eventually([] { return TakeSyncAsk(); }, 5s, 5ms)) FinishSync(outcome);
}

TEST(SyncRequest, TheAskerGetsTheOutcomeOfARoundStartedAfterIt) {
  // A round finished before the ask is not the asker's.
  FinishSync({true, "old"});
  EXPECT_FALSE(TakeSyncAsk());
  std::thread round([] { runRoundWhenAsked({false, "not approved"}); });
  const auto got = AskFullSync({}, 5s);
  round.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->message, "not approved");
  EXPECT_FALSE(TakeSyncAsk()) << "one ask, one round";
}

TEST(SyncRequest, AWaitEndsOnStopAndOnTheLimit) {
  EXPECT_FALSE(AskFullSync({}, 50ms));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return AskFullSync(stop.get_token(), 60s); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // The unanswered asks still start one round, which wakes nobody left.
  EXPECT_TRUE(TakeSyncAsk());
  FinishSync({true, ""});
  EXPECT_FALSE(TakeSyncAsk());
}

}  // namespace
}  // namespace utils
