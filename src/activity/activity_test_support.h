#pragma once
// A temporary data folder with an open activity cache, shared by the
// activity tests.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity.h"
#include "core/clock.h"
#include "db/db.h"
#include "utils/utils.h"

namespace activity_test {

class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "activity-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ASSERT_FALSE(root_.empty());
    ::setenv("PROGRAMDATA", root_.c_str(), 1);
    auto dir = utils::GetDataFolder();
    ASSERT_TRUE(dir);
    dataDir_ = *dir;
    std::filesystem::create_directories(dataDir_);
    utils::ResetConfigCacheForTest();
    db::ResetForTest();
    activity::ResetForTest();
    ASSERT_TRUE(db::ActivityDb().InitWithPath(dataDir_ + "/activity.db"));
  }
  void TearDown() override {
    core::SetClockForTest(nullptr);
    activity::ResetForTest();
    db::ResetForTest();
    utils::ResetConfigCacheForTest();
    std::filesystem::remove_all(root_);
  }

  std::vector<db::ActivityCtx> cached() {
    auto l = db::ActivityDb().ListActivityCache(1000);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : std::vector<db::ActivityCtx>{};
  }

  std::string root_;
  std::string dataDir_;
};

}  // namespace activity_test
