#include "utils/flag_watcher.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FlagWatcher, SetUnsetGet) {
  FlagWatcher w;
  EXPECT_FALSE(w.Get(MasterKeyReady));
  // Unsetting a flag that was never set stores a false entry, which must read the same as no
  // entry.
  w.Unset(MasterKeyReady);
  EXPECT_FALSE(w.Get(MasterKeyReady));
  w.Set({VerifierDbReady, WebsocketConnected});
  EXPECT_TRUE(w.Get(VerifierDbReady));
  EXPECT_TRUE(w.Get(WebsocketConnected));
  EXPECT_FALSE(w.Get(DeviceStatusReady));
  w.Unset({VerifierDbReady});
  EXPECT_FALSE(w.Get(VerifierDbReady));
  EXPECT_TRUE(w.Get(WebsocketConnected));
}

TEST(FlagWatcher, WaitOutcomes) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "not yet understood: under a loaded Wine the watcher's waits miss";
#endif
  struct Case {
    const char* name;
    bool flagSet;
    bool expect;
    bool cancelled;
    std::chrono::milliseconds timeout;
    bool want;
    std::chrono::milliseconds minTime, maxTime;
  } cases[] = {
      {"already true, no limit", true, true, false, -1ms, true, 0ms, 50ms},
      {"already true, zero limit", true, true, false, 0ms, true, 0ms, 50ms},
      {"already false", false, false, false, 30000ms, true, 0ms, 50ms},
      {"zero limit reads once", false, true, false, 0ms, false, 0ms, 50ms},
      {"limit below one poll", false, true, false, 99ms, false, 0ms, 50ms},
      {"short limit", false, true, false, 250ms, false, 200ms, 400ms},
      {"cancelled, no limit", false, true, true, -1ms, false, 0ms, 100ms},
      {"cancelled, long limit", false, true, true, 30000ms, false, 0ms, 100ms},
  };
  for (const auto& c : cases) {
    FlagWatcher w;
    if (c.flagSet) w.Set(DeviceStatusReady);
    std::stop_source src;
    if (c.cancelled) src.request_stop();
    auto start = Clock::now();
    EXPECT_EQ(w.Wait(DeviceStatusReady, c.expect, src.get_token(), c.timeout), c.want) << c.name;
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.minTime) << c.name;
    EXPECT_LT(took, c.maxTime) << c.name;
  }
}

TEST(FlagWatcher, SeesAFlagSetByAnotherThread) {
  FlagWatcher w;
  // Declared after the watcher, so the thread is joined before the watcher it writes to is
  // destroyed.
  std::jthread setter([&] {
    std::this_thread::sleep_for(150ms);
    w.Set(WebsocketConnected);
  });
  auto start = Clock::now();
  // The empty token can't be stopped, which selects the plain sleep; the flag, set at about 150
  // ms, is seen by the poll near 200 ms.
  EXPECT_TRUE(w.Wait(WebsocketConnected, true, {}, -1ms));  // no token, no limit
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(FlagWatcher, CancelWhileWaitingEndsOnTheToken) {
  // Cancelled after the first poll: a wait that only noticed on its polls
  // could not end before the second one, however idle the machine. Load
  // only delays, so one of a few tries ending earlier shows the token woke
  // it. Every bound is read on the clock the wait uses, from when it began
  // and from when the stop was requested, not from the canceller's sleep
  // (which may wake early).
  bool early = false;
  for (int attempt = 0; attempt < 5 && !early; ++attempt) {
    FlagWatcher w;
    std::stop_source src;
    Clock::time_point stopped;
    const auto planned = Clock::now() + FlagWatcher::sleepTime + 20ms;
    std::jthread canceller([&] {
      std::this_thread::sleep_until(planned);
      stopped = Clock::now();
      src.request_stop();
    });
    const auto began = Clock::now();
    EXPECT_FALSE(w.Wait(MasterKeyReady, true, src.get_token(), 30000ms));
    const auto ended = Clock::now();
    canceller.join();
    EXPECT_GE(ended, stopped) << "the wait ended before the cancellation";
    EXPECT_LT(ended - began, 10s) << "cancellation must end the wait";
    early = stopped - began > FlagWatcher::sleepTime && ended - began < 2 * FlagWatcher::sleepTime;
  }
  EXPECT_TRUE(early);
}

TEST(FlagWatcher, GlobalKeepsFlagsUntilReset) {
  GlobalWatcher().Set(DisconnectedMock);
  EXPECT_TRUE(GlobalWatcher().Get(DisconnectedMock));
  // The shared watcher lives as long as the process, so without this the flag would stay set for
  // later tests.
  GlobalWatcher().ResetForTest();
  EXPECT_FALSE(GlobalWatcher().Get(DisconnectedMock));
}

}  // namespace
}  // namespace utils
