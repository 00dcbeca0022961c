/*
 * Exercises the activity store against a database file in a temporary directory, along with the
 * text forms of its rows. The store tests insert records, list them and delete by the listed ids,
 * the cycle a consumer of the queue goes through. A second connection to the same file shows what
 * was really stored and installs a trigger that makes an insert fail. The parser tests need no
 * store and call the text functions directly.
 */
#include <gtest/gtest.h>

#include "db/base_db.h"
#include "db/db.h"
#include "db/test_util.h"

namespace db {
namespace {

using namespace std::chrono;
using testing::TempDir;

// `n` sets both the time, as seconds after midnight UTC, and the first argument, so
// makeActivity(2) is 00:00:02 with "user2" and records can be told apart.
ActivityCtx makeActivity(int n) {
  ActivityCtx c;
  c.Level = InfoActivityLevel;
  c.LogTime = ZonedTime{sys_days(year(2024) / 5 / 6) + seconds(n), seconds(0)};
  c.Actor = "system";
  c.Event = "user_enabled";
  c.DisplayArgs = std::vector<std::string>{"user" + std::to_string(n), "host"};
  return c;
}

std::vector<uint64_t> idsOf(const std::vector<ActivityCtx>& list) {
  std::vector<uint64_t> ids;
  for (const auto& c : list) ids.push_back(c.ID);
  return ids;
}

class ActivityDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.InitWithPath(path_)); }

  std::string rawColumn(uint64_t id, const char* column) {
    auto other = testing::OtherWriter(path_);
    // A column name cannot be a bound parameter, so it is joined into the SQL; callers pass
    // literals.
    SQLite::Statement q(other, std::string("SELECT ") + column + " FROM activity_cache WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    return q.executeStep() ? q.getColumn(0).getString() : "<none>";
  }

  // Declaration order matters: path_ is built from dir_, and store_ is destroyed before dir_, so
  // the database is closed before its directory goes.
  TempDir dir_;
  std::string path_ = dir_.File("activity.db");
  ActivityDbStore store_;
};

TEST_F(ActivityDbTest, ListsOldestFirstInBatchesOfAHundred) {
  std::vector<ActivityCtx> all;
  for (int i = 0; i < 250; ++i) all.push_back(makeActivity(i));
  ASSERT_TRUE(store_.InsertActivityCache(all));

  std::vector<size_t> batchSizes;
  std::vector<std::string> firstUsers;
  uint64_t lastId = 0;
  for (;;) {
    auto batch = store_.ListActivityCache(100);
    ASSERT_TRUE(batch);
    // The loop ends only when the table is empty, so each pass has to delete what it listed;
    // otherwise the same hundred rows would come back.
    if (batch->empty()) break;
    batchSizes.push_back(batch->size());
    firstUsers.push_back(batch->front().DisplayArgs->front());
    for (const auto& c : *batch) {
      // `lastId` carries over between batches, so the order is checked across their borders too.
      EXPECT_GT(c.ID, lastId);
      lastId = c.ID;
    }
    auto ids = idsOf(*batch);
    ASSERT_TRUE(store_.DeleteActivityCache(ids));
  }
  EXPECT_EQ(batchSizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(firstUsers, (std::vector<std::string>{"user0", "user100", "user200"}));
}

TEST_F(ActivityDbTest, IdentifiersAreNeverReused) {
  ASSERT_TRUE(store_.InsertActivityCache(std::vector{makeActivity(1), makeActivity(2), makeActivity(3)}));
  auto list = store_.ListActivityCache(100);
  ASSERT_TRUE(list);
  const uint64_t highest = list->back().ID;
  ASSERT_TRUE(store_.DeleteActivityCache(std::vector{highest}));
  ASSERT_TRUE(store_.InsertActivityCache(std::vector{makeActivity(4)}));
  // The ids were 1, 2 and 3, and 3 was deleted. A plain INTEGER PRIMARY KEY would take the largest
  // remaining id plus one and hand out 3 again.
  EXPECT_GT(store_.ListActivityCache(100)->back().ID, highest);

  // Also after the table was emptied and the file reopened.
  ASSERT_TRUE(store_.DeleteActivityCache(idsOf(*store_.ListActivityCache(100))));
  ActivityDbStore reopened;
  ASSERT_TRUE(reopened.InitWithPath(path_));
  ASSERT_TRUE(reopened.InsertActivityCache(std::vector{makeActivity(5)}));
  // The insert above used highest + 1, so even with the table empty the next id has to go past
  // that.
  EXPECT_GT(reopened.ListActivityCache(100)->front().ID, highest + 1);
}

TEST_F(ActivityDbTest, DeletingUnknownIdsSucceeds) {
  ASSERT_TRUE(store_.InsertActivityCache(std::vector{makeActivity(1)}));
  // 999 and 1000 are valid keys with no row; UINT64_MAX does not fit a signed key and takes the
  // NULL branch.
  ASSERT_TRUE(store_.DeleteActivityCache(std::vector<uint64_t>{999, 1000, UINT64_MAX}));
  EXPECT_EQ(store_.ListActivityCache(100)->size(), 1u);
}

TEST_F(ActivityDbTest, StoredFormsRoundTrip) {
  struct Case {
    ZonedTime time;
    std::optional<std::vector<std::string>> args;
    std::string wantTime;
    std::string wantArgs;
  };
  // 05:08:09 UTC. At +02:00 it is stored as 07:08:09; at -05:30 it falls on the day before, at
  // 23:38:09.
  const auto base = sys_days(year(2024) / 5 / 6) + hours(5) + minutes(8) + seconds(9);
  const std::vector<Case> cases = {
      {{base + milliseconds(500), hours(2)}, std::vector<std::string>{}, "2024-05-06 07:08:09.5+02:00", "[]"},
      {{base, seconds(0)}, std::nullopt, "2024-05-06 05:08:09+00:00", "null"},
      {{base + nanoseconds(123456780), -(hours(5) + minutes(30))},
       std::vector<std::string>{"a<b>&\"c\"", "ü"},
       "2024-05-05 23:38:09.12345678-05:30",
       "[\"a\\u003cb\\u003e\\u0026\\\"c\\\"\",\"ü\"]"},
  };
  for (const auto& c : cases) {
    ActivityCtx in = makeActivity(0);
    in.LogTime = c.time;
    in.DisplayArgs = c.args;
    ASSERT_TRUE(store_.InsertActivityCache(std::vector{in}));
    auto list = store_.ListActivityCache(100);
    ASSERT_TRUE(list);
    // Rows of earlier cases remain, and the list is ordered by id, so the newest is last.
    ActivityCtx out = list->back();
    EXPECT_EQ(rawColumn(out.ID, "log_time"), c.wantTime);
    EXPECT_EQ(rawColumn(out.ID, "display_args"), c.wantArgs);
    // The store chose the id; copying it over lets the comparison cover the remaining fields.
    in.ID = out.ID;
    EXPECT_EQ(out, in) << c.wantTime;
  }
}

TEST(LogTimeTest, UnreadableTextsReadAsTheZeroTime) {
  for (const std::string text : {"", "yesterday", "2024-13-01 00:00:00+00:00", "2024-05-06 07:08:09+2:00",
                                 "2024-05-06 07:08:09.+02:00", "2024-05-06 25:00:00", "2024-05-06 07:08:09 x",
                                 // beyond the nanosecond clock (found by fuzzing)
                                 "2824-05-06 05:08:09", "2262-01-01 00:00:00", "1677-12-31 23:59:59",
                                 "0000-01-01 00:00:00+23:59", "9999-12-31 23:59:59.999999999-23:59"}) {
    EXPECT_EQ(ParseLogTime(text), ZonedTime{}) << text;
  }
  // Forms another writer may have used still read as the same instant.
  const auto want = sys_days(year(2024) / 5 / 6) + hours(5) + minutes(8) + seconds(9);
  // 'T' may stand for the space, and both 'Z' and a missing offset mean UTC.
  EXPECT_EQ(ParseLogTime("2024-05-06T05:08:09Z").Time, want);
  EXPECT_EQ(ParseLogTime("2024-05-06 05:08:09").Time, want);
  // The first and last whole years the clock holds, with the widest offsets.
  EXPECT_EQ(ParseLogTime("1678-01-01 00:00:00+23:59").Time,
            sys_days(year(1678) / 1 / 1) - hours(23) - minutes(59));
  // An offset of -23:59 puts UTC later than the local time: one day less a nanosecond plus 23:59
  // is 47:58:59.999999999 after the start of December 31.
  EXPECT_EQ(ParseLogTime("2261-12-31 23:59:59.999999999-23:59").Time,
            sys_days(year(2261) / 12 / 31) + hours(47) + minutes(58) + seconds(59) + nanoseconds(999999999));
}

TEST(DisplayArgsTest, NonArrayTextLeavesArgsEmpty) {
  for (const std::string text : {"{\"a\":1}", "[1,2]", "not json", "\"x\"", "null"}) {
    ActivityCtx c;
    // Filled beforehand, so the test also shows that a failed read clears old arguments instead of
    // keeping them.
    c.DisplayArgs = std::vector<std::string>{"stale"};
    c.UnmarshalDisplayArgs(text);
    EXPECT_FALSE(c.DisplayArgs.has_value()) << text;
  }
}

TEST_F(ActivityDbTest, FailedInsertBatchStoresNothing) {
  // Aborts the second of three inserts; the empty list at the end shows that the first was rolled
  // back and the third not kept.
  testing::OtherWriter(path_).exec(
      "CREATE TRIGGER reject BEFORE INSERT ON activity_cache WHEN NEW.actor = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'rejected'); END");
  auto bad = makeActivity(2);
  bad.Actor = "bad";
  auto st = store_.InsertActivityCache(std::vector{makeActivity(1), bad, makeActivity(3)});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("entry: {0 0 2024-05-06 00:00:02+00:00 bad user_enabled [user2 host]} (rejected)"),
            std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(store_.ListActivityCache(100)->empty());
}

}  // namespace
}  // namespace db
