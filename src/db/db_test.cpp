#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"

namespace db {
namespace {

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
    ASSERT_FALSE(st) << op;
    EXPECT_EQ(st.error().Message(), "DB '' hasn't been initialized") << op;
  }
}

using DataFolderStores = testsupport::DataFolderTest;

TEST_F(DataFolderStores, ProcessWideStoresOpenInTheDataFolder) {
  const std::string folder = data_.string();
  std::filesystem::create_directories(folder + "/data");

  ASSERT_TRUE(RandomDb().Init());
  ASSERT_TRUE(ActivityDb().Init());
  EXPECT_TRUE(std::filesystem::exists(folder + "/random.db"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/activity.db"));
  EXPECT_EQ(GetVerifierDbPath().value(), folder + "/data/verifier.db");
  EXPECT_EQ(GetRandomDbPath().value(), folder + "/random.db");

  ASSERT_TRUE(RandomDb().InsertUser(std::vector{RandomDbUserCtx{"u1", "alice", "", false, "t", "m", 0}}));
  ResetForTest();
  auto closed = RandomDb().GetUser("u1", "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "DB '' hasn't been initialized");
  ASSERT_TRUE(RandomDb().Init());
  EXPECT_TRUE(RandomDb().GetUser("u1", ""));
}

}  // namespace
}  // namespace db
