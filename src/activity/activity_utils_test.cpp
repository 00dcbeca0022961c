/*
 * Checks how event texts are filled, how cached events become uploaded messages, how the recording
 * functions store them, and how the cache flag behaves, all without a cloud session. The text and
 * conversion cases call the functions directly with hand-made events. The AddTest cases write
 * through the public functions into a cache in a temporary data folder and read the rows back with
 * cached().
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity.h"
#include "activity/activity_internal.h"
#include "activity/activity_test_support.h"
#include "core/clock.h"
#include "utils/utils.h"

namespace {

using namespace std::chrono;

// When `want` is nullopt, an empty `wantError` means that the call must fail but its message is
// not compared.
struct ReplaceCase {
  std::string str;
  std::vector<std::string> args;
  std::optional<std::string> want;  // nullopt: an error
  std::string wantError;
};

TEST(ReplaceWithArgs, FillsPlaceholdersByPosition) {
  // Besides plain filling, the cases cover brackets that are no placeholders, leading zeros,
  // nested brackets, a repeated placeholder, surplus arguments, a missing argument and a number
  // too large for size_t.
  const std::vector<ReplaceCase> cases{
      {"[0] has been renamed to [1] on [2].", {"bob", "rob", "host1"}, "bob has been renamed to rob on host1.", ""},
      {"[0] has been renamed to [1] on [2].", {"bob", "rob"}, std::nullopt, "index out of range"},
      {"[a] and [] stay, [0] fills", {"x"}, "[a] and [] stay, x fills", ""},
      {"[00] is the first", {"x"}, "x is the first", ""},
      {"[[1]] nests [0][0]", {"a", "b"}, "[b] nests aa", ""},
      {"no placeholder here", {}, "no placeholder here", ""},
      {"host [0]", {"h", "ignored"}, "host h", ""},
      {"[99999999999999999999999]", {"x"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.str);
    auto got = activity::replaceWithArgs(c.str, c.args);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      if (!c.wantError.empty()) {
        EXPECT_EQ(got.error().Message(), c.wantError);
      }
    }
  }
}

// Builds an event by hand, so a test can use levels, names and arguments that the Add functions
// would not produce. The two-hour offset is there to show up if it were ever added to the
// timestamp.
db::ActivityCtx event(int level, system_clock::time_point t, std::string name,
                      std::optional<std::vector<std::string>> args) {
  db::ActivityCtx ctx;
  ctx.Level = level;
  ctx.LogTime.Time = time_point_cast<nanoseconds>(t);
  ctx.LogTime.Offset = hours(2);
  ctx.Actor = "someone";
  ctx.Event = std::move(name);
  ctx.DisplayArgs = std::move(args);
  return ctx;
}

TEST(ToMessage, TimestampInMillisecondsLevelNameAndFilledText) {
  // 1500 ms after 1970 must come out as 1500; with the offset of two hours mixed in it would be
  // 7201500.
  const auto t = system_clock::time_point(milliseconds(1500));
  auto msg = activity::ToMessage(event(0, t, "user_login_failed", std::vector<std::string>{"bob", "host1"}));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Timestamp, 1500);
  EXPECT_EQ(msg->Level, "info");
  EXPECT_EQ(msg->Actor, "someone");
  EXPECT_EQ(msg->Event, "bob has failed to sign in to host1.");

  // 7 and -1 lie outside the known levels: the message must still be produced, with an empty level
  // name.
  for (auto [level, name] : std::vector<std::pair<int, std::string>>{{1, "warning"}, {2, "error"}, {7, ""}, {-1, ""}}) {
    auto m = activity::ToMessage(event(level, t, "user_login_failed", std::vector<std::string>{"bob", "h"}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Level, name) << level;
  }
}

// Three ways to fail: a name without a template, two arguments where "user_renamed" also needs
// [2], and no argument list at all for a template with placeholders.
TEST(ToMessage, UnknownEventOrMissingArgumentsIsNotConvertible) {
  const auto t = system_clock::now();
  EXPECT_FALSE(activity::ToMessage(event(0, t, "no_such_event", std::vector<std::string>{"a", "b"})));
  EXPECT_FALSE(activity::ToMessage(event(0, t, "user_renamed", std::vector<std::string>{"a", "b"})));
  EXPECT_FALSE(activity::ToMessage(event(0, t, "user_login_failed", std::nullopt)));
}

TEST(ToReadablePrivilege, MapsWordsIgnoringCase) {
  EXPECT_EQ(activity::ToReadablePrivilege("Administrator"), "admin");
  EXPECT_EQ(activity::ToReadablePrivilege("administrator"), "admin");
  EXPECT_EQ(activity::ToReadablePrivilege("SUDO"), "admin (password required sudo)");
  EXPECT_EQ(activity::ToReadablePrivilege("general"), "general user");
  EXPECT_EQ(activity::ToReadablePrivilege(""), "general user");
}

using AddTest = activity_test::CacheFixture;

TEST_F(AddTest, EventsAreStoredAsSystemInfoEventsWithTheHostName) {
  // A fixed clock makes the stored time exact: 1714979289 s plus 250 ms gives the 1714979289250
  // expected in each message below.
  const auto t = system_clock::time_point(seconds(1714979289)) + milliseconds(250);
  core::ManualClock clock(t);
  core::SetClockForTest(&clock);
  const std::string host = activity::hostname();

  activity::AddUserEnabled("bob");
  activity::AddUserDisabled("bob");
  activity::AddUserRenamed("bob", "rob");
  activity::AddUserPrivilegeChanged("rob", "Administrator", "general");
  activity::AddUserSignedOut("rob");
  activity::AddAgentApproved();
  activity::AddAgentUpgraded("9.9.9");

  // Rows are compared by index, so this list must keep the order of the calls above. The
  // privileges appear here in readable form because they are translated before storing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want{
      {"user_enabled", {"bob", host}},
      {"user_disabled", {"bob", host}},
      {"user_renamed", {"bob", "rob", host}},
      {"user_privilege_changed", {"rob", "admin", "general user", host}},
      {"user_signed_out", {"rob", host}},
      {"agent_approved", {host}},
      {"agent_upgraded", {host, "9.9.9"}},
  };
  auto got = cached();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(got[i].Event, want[i].first);
    ASSERT_TRUE(got[i].DisplayArgs);
    EXPECT_EQ(*got[i].DisplayArgs, want[i].second);
    EXPECT_EQ(got[i].Level, 0);
    EXPECT_EQ(got[i].Actor, "system");
    EXPECT_EQ(got[i].LogTime.Time, time_point_cast<nanoseconds>(t));
    auto msg = activity::ToMessage(got[i]);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Timestamp, 1714979289250);
  }
  // Follows one event through the whole path, from the raw privilege words to the finished
  // sentence.
  EXPECT_EQ(activity::ToMessage(got[3])->Event,
            "rob's privilege has been changed from admin to general user on " + host + " successfully.");
}

TEST_F(AddTest, AgentUpgradeIsRecordedOncePerVersion) {
  activity::UpdateIfAgentUpgraded();  // fresh data folder
  auto got = cached();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event, "agent_upgraded");
  ASSERT_TRUE(got[0].DisplayArgs);
  // The version is written out here and in the next check, so both must change together with
  // kAgentVersion.
  EXPECT_EQ(got[0].DisplayArgs->at(1), "1.0.0-00164");
  EXPECT_EQ(utils::ReadFileToBytes((data_ / "agent_version").string()).value_or(""), "1.0.0-00164");

  // Dropping the cached configuration makes the next call read the file again, as a newly started
  // process would. The stored version matches, so the count stays at 1.
  utils::ResetConfigCacheForTest();
  activity::UpdateIfAgentUpgraded();
  EXPECT_EQ(cached().size(), 1u);

  // Puts a different version in the file; the next call sees the difference and adds the second
  // event.
  ASSERT_TRUE(utils::WriteFile((data_ / "agent_version").string(), "1.0.0-00100"));
  utils::ResetConfigCacheForTest();
  activity::UpdateIfAgentUpgraded();
  EXPECT_EQ(cached().size(), 2u);
}

TEST_F(AddTest, UnwritableAgentVersionRecordsNothing) {
  // A folder where the value's file should be: neither readable nor writable.
  std::filesystem::create_directory((data_ / "agent_version").string());
  // SetConfig fails here, and UpdateIfAgentUpgraded returns before it adds the event.
  activity::UpdateIfAgentUpgraded();
  EXPECT_TRUE(cached().empty());
}

TEST(AtomicSetter, FetchStoresTheResultOnlyOnSuccess) {
  activity::atomicSetter s;
  s.Set(true);
  // The failed Fetch must leave the flag up, so the first Wait below returns true at once although
  // no stop was requested.
  EXPECT_FALSE(s.Fetch([]() -> core::Result<bool> { return core::Fail("list failed"); }));
  std::stop_source stop;
  EXPECT_TRUE(s.Wait(stop.get_token()));
  ASSERT_TRUE(s.Fetch([]() -> core::Result<bool> { return false; }));
  // The successful Fetch has lowered the flag. Stop is requested before the second Wait, which
  // would otherwise block for good.
  stop.request_stop();
  EXPECT_FALSE(s.Wait(stop.get_token()));
}

}  // namespace
