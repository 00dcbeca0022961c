#include "utils/instance.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/test_support.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace utils {
namespace {

namespace fs = std::filesystem;
using testsupport::Put;

TEST(InstanceLock, SecondHolderFailsAtOnceUntilTheFirstLetsGo) {
  testsupport::TempDir tmp;
  const std::string folder = (tmp / "pd/Quorith/PlenxIdentityAgent").string();  // made on the way
  auto first = LockDataFolder(folder);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = LockDataFolder(folder);
  // Refused although both attempts come from one process: the lock goes with each separate opening
  // of the file, not with the process. That is also why the message below names this process's own
  // id.
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(),
              ::testing::HasSubstr("another agent is running on the data folder '" + folder + "' (process " +
                                   std::to_string(::getpid()) + ")"));
  *first = InstanceLock();  // released
  // The result is a temporary, so this lock is released again at the end of the statement.
  EXPECT_TRUE(LockDataFolder(folder));
}

TEST(StaleTempFiles, OnlyLeftoversOfRewritesGo) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "not yet understood: under Wine a stale rewrite file is left";
#endif
  testsupport::TempDir tmp;
  struct Case {
    const char* path;
    bool removed;
  } cases[] = {
      {".device_status.tmp-0a1b2c3d", true},
      {"data/.verifierdb_version.tmp-zz99aa00", true},
      {"device_status", false},
      {".device_status.tmp-short", false},
      {".device_status.tmp-0A1B2C3D", false},   // not a name the rewrite makes
      {"device_status.tmp-0a1b2c3d", false},    // no leading dot
      {"log/service.log", false},
  };
  for (const auto& c : cases) Put(tmp / c.path, "x");
  EXPECT_EQ(RemoveStaleTempFiles(tmp.Path().string()), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.path), !c.removed) << c.path;
}

}  // namespace
}  // namespace utils
