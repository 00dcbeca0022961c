/*
 * Tests the stores from the outside: what a store that was not opened answers, where the
 * process-wide stores put their files, and which mode bits those files and SQLite's side files end
 * up with. The process-wide stores are shared state, so the test that uses them runs on a fixture
 * and closes them with ResetForTest partway through. The mode test works on store objects and
 * temporary folders of its own. Both file tests skip themselves on Windows.
 */
#include <stdlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"

namespace db {
namespace {

// Drops the value and keeps only success or the error, so that calls with different result types
// fit into one table.
template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return core::Ok();
  return core::Fail(r.error());
}

TEST(StoresTest, ClosedStoresRefuseEveryOperation) {
  VerifierDbStore verifier;
  RandomDbStore random;
  ActivityDbStore activity;
  const std::vector<std::pair<const char*, core::Status>> results = {
      {"Insert", verifier.Insert(std::vector<user::context::UserCtx>{{}})},
      {"Delete", verifier.Delete(std::vector<user::context::UserCtx>{{}})},
      {"Get", statusOf(verifier.Get(""))},
      {"GetByUserID", statusOf(verifier.GetByUserID("x"))},
      {"InsertUser", random.InsertUser(std::vector<RandomDbUserCtx>{{}})},
      {"DeleteUser", random.DeleteUser({})},
      {"GetUser", statusOf(random.GetUser("x", ""))},
      {"RandomKeyByMaster", statusOf(random.RandomKeyByMaster())},
      {"InsertActivityCache", activity.InsertActivityCache(std::vector<ActivityCtx>{{}})},
      {"DeleteActivityCache", activity.DeleteActivityCache(std::vector<uint64_t>{1})},
      {"ListActivityCache", statusOf(activity.ListActivityCache(100))},
  };
  for (const auto& [op, st] : results) {
    // ASSERT rather than EXPECT: the next line reads the error, which a successful status does not
    // have.
    ASSERT_FALSE(st) << op;
    EXPECT_EQ(st.error().Message(), "DB '' hasn't been initialized") << op;
  }
}

using DataFolderStores = testsupport::DataFolderTest;

TEST_F(DataFolderStores, ProcessWideStoresOpenInTheDataFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access in lists, not in file modes (and Wine stores none)";
#endif
  const std::string folder = data_.string();
  std::filesystem::create_directories(folder + "/data");

  ASSERT_TRUE(RandomDb().Init());
  ASSERT_TRUE(ActivityDb().Init());
  EXPECT_TRUE(std::filesystem::exists(folder + "/random.db"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/activity.db"));
  // Only the path is checked for the verifier store; this test does not open it.
  EXPECT_EQ(GetVerifierDbPath().value(), folder + "/data/verifier.db");
  EXPECT_EQ(GetRandomDbPath().value(), folder + "/random.db");

  ASSERT_TRUE(RandomDb().InsertUser(std::vector{RandomDbUserCtx{"u1", "alice", "", false, "t", "m", 0}}));
  ResetForTest();
  auto closed = RandomDb().GetUser("u1", "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "DB '' hasn't been initialized");
  // Opens the same file again. Finding u1 afterwards shows that the row was in the file and did
  // not depend on the closed connection.
  ASSERT_TRUE(RandomDb().Init());
  EXPECT_TRUE(RandomDb().GetUser("u1", ""));
}

TEST(StoresTest, RandomAndActivityFilesAndSideFilesAreOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access in lists, not in file modes (and Wine stores none)";
#endif
  struct Case {
    const char* name;
    // Leaves the store open in `keep`, so that its side files stay.
    std::function<core::Status(const std::string&, std::shared_ptr<void>& keep)> openAndWrite;
  };
  const Case cases[] = {
      {"random.db",
       [](const std::string& path, std::shared_ptr<void>& keep) -> core::Status {
         auto store = std::make_shared<RandomDbStore>();
         // Handed out before the open, so the caller owns the store even when a later step fails.
         // The shared_ptr<void> still destroys it as its real type.
         keep = store;
         if (auto st = store->InitWithPath(path); !st) return st;
         return store->InsertUser(std::vector{RandomDbUserCtx{"u1", "alice", "", false, "t", "m", 0}});
       }},
      {"activity.db",
       [](const std::string& path, std::shared_ptr<void>& keep) -> core::Status {
         auto store = std::make_shared<ActivityDbStore>();
         keep = store;
         if (auto st = store->InitWithPath(path); !st) return st;
         ActivityCtx c;
         c.Actor = "alice";
         c.Event = "user_login";
         return store->InsertActivityCache(std::vector{c});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Covers both starting points: no file, where the store creates it, and an existing file whose
    // wider mode must be narrowed.
    for (const bool olderFile : {false, true}) {
      testing::TempDir dir;
      const std::string path = dir.File(c.name);
      // The umask belongs to the whole process. Fixing it at 022 makes the older files come out as
      // 0644 whatever the caller's setting was.
      const mode_t old = ::umask(022);
      // An earlier version left the file and its side files readable by
      // everyone; its connection is still open, so the side files stay.
      std::optional<SQLite::Database> earlier;
      if (olderFile) {
        earlier.emplace(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        earlier->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)");
        // Proves the setup: if the side file were already 0600 here, the check at the end would
        // show nothing.
        ASSERT_EQ(testing::ModeOf(path + "-wal"), 0644u);
      }
      std::shared_ptr<void> store;
      ASSERT_TRUE(c.openAndWrite(path, store));
      ::umask(old);
      // The empty suffix checks the database file itself. The store is still open here, because
      // closing the last connection would let SQLite delete the -wal and -shm files.
      for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(testing::ModeOf(path + suffix), 0600u) << suffix << " older=" << olderFile;
    }
  }
}

}  // namespace
}  // namespace db
