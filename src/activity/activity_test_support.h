#pragma once
// A temporary data folder with an open activity cache, shared by the
// activity tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "test_support/test_support.h"

namespace activity_test {

class CacheFixture : public testsupport::DataFolderTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::ActivityDb().InitWithPath((data_ / "activity.db").string())); }

  std::vector<db::ActivityCtx> cached() {
    auto l = db::ActivityDb().ListActivityCache(1000);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : std::vector<db::ActivityCtx>{};
  }
};

}  // namespace activity_test
