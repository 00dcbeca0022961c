// Kept account states hold only while the files they come from are as they
// were: each file the account tools replace, and the administrators' groups.
#include "privhelper/state_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/test_support.h"

namespace privhelper {
namespace {

namespace fs = std::filesystem;

class StateCacheTest : public testsupport::DataFolderTest {};

TEST_F(StateCacheTest, AKeptStateLastsUntilAnAccountFileIsReplaced) {
  const fs::path accounts = UseAccountsRoot();
  testsupport::PutAccountFiles(accounts, {.passwd = "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"});
  const AccountState alice{.exists = true, .enabled = true, .fullName = "Alice", .privilege = "general"};
  for (const char* file : {"etc/passwd", "etc/shadow", "etc/group", "etc/gshadow", "etc/login.defs"}) {
    StateCache cache;
    const std::string before = cache.Stamp();
    EXPECT_FALSE(cache.Find(before, "alice")) << "nothing kept yet";
    cache.Keep(before, "alice", alice);
    EXPECT_EQ(cache.Find(cache.Stamp(), "alice"), alice) << file;
    EXPECT_FALSE(cache.Find(cache.Stamp(), "bob")) << file;

    // As the account tools write: a new file renamed into place.
    const fs::path path = accounts / file;
    testsupport::Put(path.string() + "+", testsupport::Slurp(path) + "# changed\n", 0644);
    fs::rename(path.string() + "+", path);
    EXPECT_FALSE(cache.Find(cache.Stamp(), "alice")) << file;
  }
}

TEST_F(StateCacheTest, TheAdministratorsGroupsAndAStaleStampCountToo) {
  testsupport::PutAccountFiles(UseAccountsRoot(), {});
  StateCache cache;
  const std::string before = cache.Stamp();
  (void)cache.Find(before, "alice");
  testsupport::Put(data_ / "admin_groups.conf", "wheel\n", 0644);
  // An answer read under the old stamp is not kept under the new one.
  const std::string now = cache.Stamp();
  ASSERT_NE(now, before);
  EXPECT_FALSE(cache.Find(now, "alice"));
  cache.Keep(before, "alice", AccountState{.exists = true});
  EXPECT_FALSE(cache.Find(now, "alice"));
}

}  // namespace
}  // namespace privhelper
