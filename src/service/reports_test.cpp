/*
 * Checks three decisions made from plain values: whether a status differs enough to be sent, how
 * long to wait after failed connections, and which period a stored setting yields. The first two
 * are called directly, while the period cases go through files written to the fixture's data
 * folder.
 */
#include "service/reports.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/session.h"
#include "test_support/test_support.h"
#include "utils/utils.h"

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
