// Damaged store files: a bad page behind an intact header, a bad header,
// damage met by a running store; what is moved aside, what is kept, and that
// the fresh file is sound.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "db/base_db.h"
#include "db/db.h"
#include "db/test_util.h"

namespace db {
namespace {

namespace fs = std::filesystem;
using user::context::UserCtx;

// Each i gives its own id and username. Both columns are unique in the table and inserts replace
// on conflict, so a repeated number would overwrite a row instead of adding one.
UserCtx verifierUser(int i) {
  UserCtx c;
  c.UserID = "id-" + std::to_string(i);
  c.Username = "user" + std::to_string(i);
  c.DisplayName = "User " + std::to_string(i);
  c.SrpVerifier = "";
  c.SrpSalt = "salt";
  c.UserStatus = "Active";
  return c;
}

RandomDbUserCtx randomUser(int i) {
  return RandomDbUserCtx{"id-" + std::to_string(i), "user" + std::to_string(i), "Full", false, "t", "m", 0};
}

ActivityCtx event(int i) {
  ActivityCtx c;
  // With the padding, 300 events take over 60,000 bytes, so one ruined page costs a small share of
  // them.
  c.Actor = "actor-" + std::to_string(i) + std::string(200, 'a');  // many leaf pages
  c.Event = "user_login_succeeded";
  c.DisplayArgs = std::vector<std::string>{"alice", "host"};
  return c;
}

int64_t pageSize(const std::string& path) {
  SQLite::Database h(path, SQLite::OPEN_READONLY);
  return h.execAndGet("PRAGMA page_size").getInt64();
}

// Returns 0 when no such table exists; the caller's check that the page is at least 2 catches
// that. A table's root page is where each search of it starts, so ruining it cuts off the whole
// table while other tables keep their own roots.
int64_t rootPage(const std::string& path, const std::string& table) {
  SQLite::Database h(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(h, "SELECT rootpage FROM sqlite_master WHERE name = ?");
  q.bind(1, table);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

int64_t pageCount(const std::string& path) {
  SQLite::Database h(path, SQLite::OPEN_READONLY);
  return h.execAndGet("PRAGMA page_count").getInt64();
}

// Overwrites one page (1-based) of the file with garbage, as a bad sector or
// a stray write would leave it.
void smashPage(const std::string& path, int64_t page, int64_t from = 0) {
  const int64_t size = pageSize(path);
  // Opening for both input and output keeps the existing bytes; output alone would empty the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 1: with 4096-byte pages, page 3 starts at byte 8192.
  f.seekp((page - 1) * size + from);
  // Shortened by the starting offset, so the write ends at the page boundary and leaves the next
  // page untouched.
  const std::string junk(size - from, '\xab');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// SQLite answers a sound file with the single row "ok". For a faulty one this returns the first
// problem it lists, so callers compare with "ok" and nothing else.
std::string integrity(const std::string& path) {
  SQLite::Database h(path, SQLite::OPEN_READONLY);
  return h.execAndGet("PRAGMA integrity_check").getString();
}

std::vector<std::string> asideCopies(const std::string& path) {
  std::vector<std::string> out;
  const std::string prefix = fs::path(path).filename().string() + ".damaged-";
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    const std::string name = e.path().filename().string();
    // Side files moved along with a store share its prefix; skipping them makes one repair count
    // as one copy.
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm")) out.push_back(e.path());
  }
  // Directory order is unspecified. Sorting makes the last entry the newest as long as the names
  // sort by time, which the test of kept copies relies on.
  std::sort(out.begin(), out.end());
  return out;
}

class StoreRepairTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "data");
    // Creating the verifier store grants this account access to the new file and fails when the
    // account cannot be found.
    testsupport::Put(UseAccountsRoot() / "etc/passwd",
                     "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n", 0644);
    CaptureLog();
  }
  std::string In(const std::string& name) const { return (data_ / name).string(); }
  // Passed to the verifier store's InitWithPath, which does not use it.
  crypto::Protector key_;
};

// One store, filled, closed, damaged on disk, opened again.
struct BadPage {
  const char* name;
  const char* file;
  std::function<void(const std::string&)> fill;     // writes the rows
  std::function<int64_t(const std::string&)> page;  // the page to smash
  // Opens through the process-wide store, while fill uses a local one that is destroyed, and so
  // closed, before the page is smashed.
  std::function<core::Status(const std::string&)> open;
  // After the repair: what the store holds now.
  std::function<void(const StoreCheck&)> check;
  friend void PrintTo(const BadPage& c, std::ostream* os) { *os << c.name; }
};

TEST_F(StoreRepairTest, ABadPageBehindAnIntactHeaderIsMovedAsideAndTheStoreStartsAfresh) {
  const std::vector<BadPage> cases{
      {"verifier", "data/verifier.db",
       [&](const std::string& path) {
         VerifierDbStore s;
         ASSERT_TRUE(s.InitWithPath(key_, path));
         std::vector<UserCtx> users;
         for (int i = 0; i < 50; ++i) users.push_back(verifierUser(i));
         ASSERT_TRUE(s.Insert(users));
       },
       [](const std::string& path) { return rootPage(path, "user_table"); },
       [&](const std::string& path) { return VerifierDb().InitWithPath(key_, path); },
       [&](const StoreCheck& c) {
         // The verifier store passes InspectFile an empty list of things to carry over, so none of
         // the 50 rows is kept.
         EXPECT_EQ(c.rowsKept, 0);
         auto users = VerifierDb().ListUsers();
         ASSERT_TRUE(users) << users.error().Message();
         EXPECT_TRUE(users->empty());  // refilled by the next full synchronisation
         EXPECT_TRUE(VerifierDb().Insert(std::vector{verifierUser(1)}));
       }},
      {"random user rows", "random.db",
       [&](const std::string& path) {
         RandomDbStore s;
         ASSERT_TRUE(s.InitWithPath(path));
         std::vector<RandomDbUserCtx> users;
         for (int i = 0; i < 50; ++i) users.push_back(randomUser(i));
         ASSERT_TRUE(s.InsertUser(users));
         const core::Bytes sealed(60, 0x5a);
         ASSERT_TRUE(s.PutRandomKeyByMaster(sealed, false));
       },
       [](const std::string& path) { return rootPage(path, "user"); },
       [&](const std::string& path) { return RandomDb().InitWithPath(path); },
       [&](const StoreCheck& c) {
         // The one row is the sealed key. The 50 user rows sat behind the ruined root page and are
         // not carried over.
         EXPECT_EQ(c.rowsKept, 1);
         EXPECT_FALSE(c.keysLost);
         // The device key survives; the user rows come back with a full sync.
         EXPECT_EQ(RandomDb().RandomKeyByMaster().value(), core::Bytes(60, 0x5a));
         EXPECT_EQ(RandomDb().CountUsers().value(), 0);
         EXPECT_EQ(RandomDb().KeysLostIn(), "");
       }},
      {"activity middle page", "activity.db",
       [&](const std::string& path) {
         ActivityDbStore s;
         ASSERT_TRUE(s.InitWithPath(path));
         std::vector<ActivityCtx> events;
         for (int i = 0; i < 300; ++i) events.push_back(event(i));
         ASSERT_TRUE(s.InsertActivityCache(events));
       },
       [](const std::string& path) { return pageCount(path) / 2; },
       [&](const std::string& path) { return ActivityDb().InitWithPath(path); },
       [&](const StoreCheck& c) {
         // The events on both sides of the bad page, under their identifiers.
         EXPECT_GT(c.rowsKept, 200);
         // Fewer than 300 shows that the ruined page really held events; the lower bound allows at
         // most 99 to be lost with it.
         EXPECT_LT(c.rowsKept, 300);
         auto kept = ActivityDb().ListActivityCache(1000).value();
         ASSERT_EQ(static_cast<int64_t>(kept.size()), c.rowsKept);
         // Identifiers run from 1 to 300 and the bad page lies in the middle, so both ends
         // survive. The insert below must then continue at 301, not restart or reuse a lost
         // number.
         EXPECT_EQ(kept.front().ID, 1u);
         EXPECT_EQ(kept.back().ID, 300u);
         EXPECT_EQ(kept.front().Actor, event(0).Actor);
         ASSERT_TRUE(ActivityDb().InsertActivityCache(std::vector{event(300)}));
         EXPECT_EQ(ActivityDb().ListActivityCache(1000).value().back().ID, 301u);
       }},
  };
  for (const BadPage& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = In(tc.file);
    tc.fill(path);
    ASSERT_FALSE(fs::exists(path + "-wal"));  // checkpointed at close: the pages are in the file
    const int64_t page = tc.page(path);
    // Page 1 holds the file header and the schema, which this test needs intact; 0 would mean the
    // table was not found.
    ASSERT_GE(page, 2);
    smashPage(path, page);

    ASSERT_TRUE(tc.open(path));
    auto copies = asideCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    // The explicit length of 16 keeps the closing zero byte of the header text; without it the
    // string would stop at 15 characters.
    EXPECT_EQ(testsupport::Slurp(copies[0]).substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_NE(integrity(copies[0]), "ok");  // kept as found, for inspection
    EXPECT_EQ(integrity(path), "ok");
    EXPECT_NE(LogText().find("The store '" + path + "' is damaged"), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("kept as '" + copies[0] + "'"), std::string::npos) << LogText();
    // The file name is turned into a std::string so that the text is compared and not the
    // pointers. The result must come from the same process-wide store that the case opened.
    StoreCheck found = tc.file == std::string("random.db")     ? RandomDb().LastCheck()
                       : tc.file == std::string("activity.db") ? ActivityDb().LastCheck()
                                                                : VerifierDb().LastCheck();
    EXPECT_TRUE(found.damaged);
    EXPECT_EQ(found.movedAside, copies[0]);
    tc.check(found);
    // Checked again because a case's check may have written new rows to the fresh file.
    EXPECT_EQ(integrity(path), "ok");
  }
}

TEST_F(StoreRepairTest, KeysThatCannotBeReadAreNotedAndNoDamageIsSeenInASoundStore) {
  const std::string path = In("random.db");
  {
    RandomDbStore s;
    ASSERT_TRUE(s.InitWithPath(path));
    ASSERT_TRUE(s.PutRandomKeyByMaster(core::Bytes(60, 1), false));
  }
  // A sound file opens as it is: nothing moved, nothing noted.
  ASSERT_TRUE(RandomDb().InitWithPath(path));
  EXPECT_FALSE(RandomDb().LastCheck().damaged);
  EXPECT_TRUE(asideCopies(path).empty());
  // Drops the process-wide store, so that the damage below is met by a new opening and not by a
  // handle already in use.
  ResetForTest();

  // Page 1 also holds the schema, so no table can be located and the key row cannot be rescued,
  // unlike in the test above.
  smashPage(path, 1, 0);  // the header itself: not a database any more
  ASSERT_TRUE(RandomDb().InitWithPath(path));
  const StoreCheck c = RandomDb().LastCheck();
  EXPECT_TRUE(c.damaged);
  EXPECT_TRUE(c.keysLost);
  // The store names the file in which the keys were lost, and goes on doing so until
  // ForgetKeysLost is called.
  EXPECT_EQ(RandomDb().KeysLostIn(), c.movedAside);
  EXPECT_FALSE(RandomDb().RandomKeyByMaster());
  EXPECT_EQ(integrity(path), "ok");
  RandomDb().ForgetKeysLost();
  EXPECT_EQ(RandomDb().KeysLostIn(), "");
}

TEST_F(StoreRepairTest, DamageMetWhileRunningIsReportedOnceAndRepairedByTheCheck) {
  const std::string path = In("random.db");
  ASSERT_TRUE(RandomDb().InitWithPath(path));
  std::vector<RandomDbUserCtx> users;
  for (int i = 0; i < 50; ++i) users.push_back(randomUser(i));
  ASSERT_TRUE(RandomDb().InsertUser(users));
  ASSERT_TRUE(RandomDb().PutRandomKeyByMaster(core::Bytes(60, 7), false));
  EXPECT_FALSE(TakeCorruptionReport());
  {
    // Pages the running store reads next come from the file.
    SQLite::Database other(path, SQLite::OPEN_READWRITE);
    // Moves the logged pages into the main file and empties the log. Otherwise a read could be
    // served from the log and never reach the smashed page.
    other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ResetForTest();
  ASSERT_TRUE(RandomDb().InitWithPath(path));  // sound at opening
  // Any lookup of a user has to pass through the root page, so both reads below fail whichever id
  // they ask for.
  smashPage(path, rootPage(path, "user"));

  auto got = RandomDb().GetUser("id-1", "");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("malformed"), std::string::npos) << got.error().Message();
  EXPECT_FALSE(RandomDb().GetUser("id-2", ""));
  // Two reads have failed by now, yet the first call takes the report and clears it, so the second
  // finds none.
  EXPECT_TRUE(TakeCorruptionReport());
  EXPECT_FALSE(TakeCorruptionReport());  // one report for a burst of failures

  // Repairs in place through the store's own opening path; the process does not have to restart.
  auto c = RandomDb().CheckAndRepair();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->damaged);
  EXPECT_EQ(RandomDb().RandomKeyByMaster().value(), core::Bytes(60, 7));
  // The answer changes from a damage error to a plain "not found": the fresh table works but has
  // no users, while the key was carried over.
  EXPECT_TRUE(core::Is(RandomDb().GetUser("id-1", "").error(), ErrorUserNotFound()));
  EXPECT_EQ(integrity(path), "ok");
  // A second check of the sound store moves nothing.
  auto again = RandomDb().CheckAndRepair();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->damaged);
  EXPECT_EQ(asideCopies(path).size(), 1u);
}

TEST_F(StoreRepairTest, OnlyTheNewestDamagedCopiesAreKept) {
  const std::string path = In("activity.db");
  // Two rounds more than the limit, so older copies must have been removed by the end. Each round
  // ruins the header, which makes each opening move one more file aside.
  for (int round = 0; round < kDamagedFilesKept + 2; ++round) {
    ResetForTest();
    {
      ActivityDbStore s;
      ASSERT_TRUE(s.InitWithPath(path));
      ASSERT_TRUE(s.InsertActivityCache(std::vector{event(round)}));
    }
    smashPage(path, 1, 0);
    ASSERT_TRUE(ActivityDb().InitWithPath(path));
  }
  auto copies = asideCopies(path);
  ASSERT_EQ(copies.size(), static_cast<size_t>(kDamagedFilesKept));
  // The last one moved aside is among them.
  EXPECT_EQ(copies.back(), ActivityDb().LastCheck().movedAside);
}

}  // namespace
}  // namespace db
