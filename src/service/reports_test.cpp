#include "service/reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "crypto/protector.h"
#include "db/db.h"
#include "service/service_internal.h"
#include "service/session.h"
#include "test_support/test_support.h"
#include "utils/flag_watcher.h"
#include "utils/status_record.h"
#include "utils/utils.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace service {
namespace {

TEST(ReportsTest, StatusIsSentOnlyWhenItChangedEnough) {
  // Cases differ from this in one field, so a wrong answer points at that field. The usage results
  // fit a rate of curr / (last + 1): 1011 / 1001 is just under 1.01, 1012 / 1001 just over, and 0
  // to 1 gives 1 / 1 without dividing by zero.
  const protocol::SystemStatus base{100, 5000, 1000, false, "10.0.0.2"};
  struct Case {
    const char* what;
    protocol::SystemStatus last, curr;
    bool send;
  } cases[] = {
      {"nothing changed", base, base, false},
      {"rebooted", base, {101, 5000, 1000, false, "10.0.0.2"}, true},
      {"drive resized", base, {100, 6000, 1000, false, "10.0.0.2"}, true},
      {"usage 1000 to 1011 stays under 1.01", base, {100, 5000, 1011, false, "10.0.0.2"}, false},
      {"usage 1000 to 1012 goes over 1.01", base, {100, 5000, 1012, false, "10.0.0.2"}, true},
      {"usage drops below 0.99", base, {100, 5000, 980, false, "10.0.0.2"}, true},
      {"usage 0 to 1 is rate 1", {100, 5000, 0, false, ""}, {100, 5000, 1, false, ""}, false},
      {"encryption switched", base, {100, 5000, 1000, true, "10.0.0.2"}, true},
      {"address changed", base, {100, 5000, 1000, false, "10.0.0.3"}, true},
      {"first report of the process", {}, base, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needUpdateDeviceStatus(c.last, c.curr), c.send) << c.what;
  }
}

TEST(ReportsTest, BackoffGrowsToTenSeconds) {
  const int64_t want[] = {0, 1, 3, 7, 10, 10, 10};
  for (int f = 0; f < 7; ++f) {
    EXPECT_EQ(backoffSeconds(f), want[f]) << f;
  }
  // 2^1000 still fits a double but not an int64_t, so the cap has to come before the conversion.
  EXPECT_EQ(backoffSeconds(1000), 10);
}

using PeriodTest = testsupport::DataFolderTest;

TEST_F(PeriodTest, UnusableValuesFallBack) {
  struct Case {
    const char* content;
    int64_t want;
  } cases[] = {{"3600", 3600}, {"3600\n", 43200}, {"3", 43200}, {"5", 5},
               {"", 43200},    {"-10", 43200},    {"1e3", 43200}, {nullptr, 43200}};
  int i = 0;
  for (const auto& c : cases) {
    // A key per case keeps the missing one from finding an earlier case's file.
    const std::string key = "period_" + std::to_string(i++);
    if (c.content) {
      ASSERT_TRUE(utils::WriteFile((data_ / key).string(), c.content));
    }
    EXPECT_EQ(readPeriod(key, 43200), c.want) << (c.content ? c.content : "missing");
  }
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// A store that SQLite calls damaged while running is checked on the sync
// thread's tick, replaced, noted in the status record; a replaced verifier
// or random-key store waits for its refill (a full synchronisation once
// connected and approved), a replaced activity cache needs none.
class RepairTickTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_ / "data");
    testsupport::Put(UseAccountsRoot() / "etc/passwd",
                     "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n", 0644);
  }
  crypto::Protector key_;
};

void smashTable(const std::string& path, const std::string& table) {
  int64_t root = 0, pageSize = 0;
  {
    SQLite::Database h(path, SQLite::OPEN_READONLY);
    SQLite::Statement q(h, "SELECT rootpage FROM sqlite_master WHERE name = ?");
    q.bind(1, table);
    ASSERT_TRUE(q.executeStep());
    root = q.getColumn(0).getInt64();
    pageSize = h.execAndGet("PRAGMA page_size").getInt64();
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * pageSize);
  const std::string junk(pageSize, '\xab');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST_F(RepairTickTest, DamageSeenByAStatementIsRepairedOnTheNextTick) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "a new verifier store is shared with the service account through its file-encryption certificate, which Wine has not got";
#endif
  struct Case {
    const char* file;
    const char* table;
    std::function<void()> open, fill;
    std::function<bool()> failingRead;  // true when the read failed
    bool refill;
    std::function<void()> after;
  };
  const std::vector<Case> cases{
      {"data/verifier.db", "user_table",
       [&] {
         ASSERT_TRUE(db::VerifierDb().Init(key_));
         utils::GlobalWatcher().Set(utils::VerifierDbReady);
       },
       [&] {
         std::vector<user::context::UserCtx> users(40);
         for (int i = 0; i < 40; ++i) {
           users[i].UserID = "id-" + std::to_string(i);
           users[i].Username = "user" + std::to_string(i);
           users[i].SrpSalt = "s";
           users[i].UserStatus = "Active";
         }
         ASSERT_TRUE(db::VerifierDb().Insert(users));
       },
       [] { return !db::VerifierDb().ListUsers(); }, true,
       [] {
         EXPECT_TRUE(db::VerifierDb().ListUsers().value().empty());
         EXPECT_TRUE(utils::GlobalWatcher().Get(utils::VerifierDbReady));
       }},
      {"random.db", "user", [] { ASSERT_TRUE(db::RandomDb().Init()); },
       [] {
         std::vector<db::RandomDbUserCtx> users;
         for (int i = 0; i < 40; ++i)
           users.push_back({"id-" + std::to_string(i), "user" + std::to_string(i), "F", false, "t", "m", 0});
         ASSERT_TRUE(db::RandomDb().InsertUser(users));
         ASSERT_TRUE(db::RandomDb().PutRandomKeyByMaster(core::Bytes(60, 9), false));
       },
       [] { return !db::RandomDb().GetUser("id-1", ""); }, true,
       [] {
         EXPECT_EQ(db::RandomDb().RandomKeyByMaster().value(), core::Bytes(60, 9));
         EXPECT_EQ(db::RandomDb().CountUsers().value(), 0);
       }},
      {"activity.db", "activity_cache", [] { ASSERT_TRUE(db::ActivityDb().Init()); },
       [] {
         std::vector<db::ActivityCtx> events(40);
         for (auto& e : events) e.Actor = "someone", e.Event = "user_login_succeeded";
         ASSERT_TRUE(db::ActivityDb().InsertActivityCache(events));
       },
       [] { return !db::ActivityDb().ListActivityCache(100); }, false,
       [] { EXPECT_TRUE(db::ActivityDb().ListActivityCache(100).has_value()); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.file);
    const std::string path = (data_ / tc.file).string();
    tc.open();
    tc.fill();
    db::ResetForTest();  // the last connection folds the log into the file
    tc.open();
    smashTable(path, tc.table);

    bool fullSyncDue = false;
    RepairDamagedStores(fullSyncDue);  // nothing reported yet: nothing checked
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(tc.failingRead());

    RepairDamagedStores(fullSyncDue);
    EXPECT_EQ(fullSyncDue, tc.refill);  // not connected: a refill waits
    tc.after();
    {
      SQLite::Database h(path, SQLite::OPEN_READONLY);
      EXPECT_EQ(h.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    PublishStatus();
    auto rec = utils::ReadStatusRecord();
    ASSERT_TRUE(rec);
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_NE(rec->store_repair.find(name + " was damaged, kept as " + path + ".damaged-"), std::string::npos)
        << rec->store_repair;
    db::ResetForTest();
    utils::GlobalWatcher().Unset(utils::VerifierDbReady);
  }
}

}  // namespace
}  // namespace service
