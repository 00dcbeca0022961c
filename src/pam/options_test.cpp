/*
 * Runs ParseOptions on small argument lists and checks the defaults, the accepted words, the
 * refused values and the handling of repeats.
 */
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
  EXPECT_EQ(o.timeout, 20s);
  EXPECT_FALSE(o.debug);
  EXPECT_FALSE(o.noActivity);
  EXPECT_TRUE(o.rejected.empty());
}

TEST(ParseOptions, ReadsEveryOptionAndLeavesThePassOptionsToLibpam) {
  const Options o = Parse({"debug", "socket=/tmp/x y.sock", "try_first_pass", "timeout=7", "no_activity",
                           "use_first_pass"});
  // The space survives because each argument is taken whole, never split.
  EXPECT_EQ(o.socket, "/tmp/x y.sock");
  EXPECT_EQ(o.timeout, 7s);
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.noActivity);
  EXPECT_TRUE(o.rejected.empty());
}

TEST(ParseOptions, MalformedValuesKeepTheDefaultAndAreReported) {
  // 0 and 3601 lie just outside the range, the twenty nines overflow a 64-bit unsigned long, and
  // "Debug" shows that matching respects case.
  const char* bad[] = {"timeout=0", "timeout=-3", "timeout=2.5", "timeout=", "timeout=3601",
                       "timeout=99999999999999999999", "socket=", "socket=relative.sock", "Debug",
                       "nullok"};
  for (const char* arg : bad) {
    const Options o = Parse({arg});
    EXPECT_EQ(o.timeout, 20s) << arg;
    EXPECT_EQ(o.socket, kDefaultSocket) << arg;
    EXPECT_FALSE(o.debug) << arg;
    // ASSERT rather than EXPECT: going on with an empty list would index past its end.
    ASSERT_EQ(o.rejected.size(), 1u) << arg;
    EXPECT_EQ(o.rejected[0], arg);
  }
  // Both ends of the range are themselves accepted.
  EXPECT_EQ(Parse({"timeout=3600"}).timeout, 3600s);
  EXPECT_EQ(Parse({"timeout=1"}).timeout, 1s);
}

TEST(ParseOptions, LastValueWins) {
  const Options o = Parse({"timeout=5", "timeout=9", "socket=/a", "socket=/b"});
  EXPECT_EQ(o.timeout, 9s);
  EXPECT_EQ(o.socket, "/b");
}

}  // namespace
}  // namespace pam
