#include "pam/options.h"

#include <gtest/gtest.h>

namespace pam {
namespace {

using namespace std::chrono_literals;

// The result owns copies of its strings, so it may outlive the temporary vector. An empty list
// gives a count of 0, and its data pointer is then not read.
Options Parse(std::vector<const char*> args) { return ParseOptions(static_cast<int>(args.size()), args.data()); }

TEST(ParseOptions, DefaultsWithoutArguments) {
  const Options o = Parse({});
  EXPECT_EQ(o.socket, "/run/mervane-service.sock");
  EXPECT_EQ(o.timeout, 10s);
  EXPECT_EQ(o.managedList, "/var/lib/Quorith/PlenxIdentityAgent/managed_accounts");
  EXPECT_EQ(o.failDelay, 2000ms);
  EXPECT_FALSE(o.debug);
  EXPECT_FALSE(o.noActivity);
  EXPECT_TRUE(o.rejected.empty());
}

TEST(ParseOptions, ReadsEveryOptionAndLeavesThePassOptionsToLibpam) {
  const Options o = Parse({"debug", "socket=/tmp/x y.sock", "try_first_pass", "timeout=7", "no_activity",
                           "use_first_pass", "managed_list=/srv/list", "fail_delay=350"});
  EXPECT_EQ(o.socket, "/tmp/x y.sock");
  EXPECT_EQ(o.timeout, 7s);
  EXPECT_EQ(o.managedList, "/srv/list");
  EXPECT_EQ(o.failDelay, 350ms);
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.noActivity);
  EXPECT_TRUE(o.rejected.empty());
}

TEST(ParseOptions, MalformedValuesKeepTheDefaultAndAreReported) {
  const char* bad[] = {"timeout=0", "timeout=-3", "timeout=2.5", "timeout=", "timeout=3601",
                       "timeout=99999999999999999999", "socket=", "socket=relative.sock", "Debug",
                       "nullok", "fail_delay=", "fail_delay=-1", "fail_delay=1.5", "fail_delay=60001",
                       "fail_delay=2s", "managed_list=", "managed_list=list"};
  for (const char* arg : bad) {
    const Options o = Parse({arg});
    EXPECT_EQ(o.timeout, kDefaultTimeout) << arg;
    EXPECT_EQ(o.failDelay, kDefaultFailDelay) << arg;
    EXPECT_EQ(o.managedList, kDefaultManagedList) << arg;
    EXPECT_EQ(o.socket, kDefaultSocket) << arg;
    EXPECT_FALSE(o.debug) << arg;
    ASSERT_EQ(o.rejected.size(), 1u) << arg;
    EXPECT_EQ(o.rejected[0], arg);
  }
  EXPECT_EQ(Parse({"timeout=3600"}).timeout, 3600s);
  EXPECT_EQ(Parse({"timeout=1"}).timeout, 1s);
  EXPECT_EQ(Parse({"fail_delay=0"}).failDelay, 0ms);
  EXPECT_EQ(Parse({"fail_delay=60000"}).failDelay, 60000ms);
}

TEST(ParseOptions, LastValueWins) {
  const Options o = Parse({"timeout=5", "timeout=9", "socket=/a", "socket=/b"});
  EXPECT_EQ(o.timeout, 9s);
  EXPECT_EQ(o.socket, "/b");
}

}  // namespace
}  // namespace pam
