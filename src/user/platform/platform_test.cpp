// The name rules shared by both platforms.
#include <gtest/gtest.h>

#include "user/platform/internal.h"

namespace user::platform {
namespace {

TEST(GetNameForRename, CutsTheBaseToTwentyBytes) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string umlauts = "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
  struct Case {
    std::string pattern, user;
    int count;
    std::string want;
  };
  const Case cases[] = {
      {"%s-%d", twenty, 3, "abcdefghijklmnopqr-3"},
      {"%s-%d", "abcde", 3, "abcde-3"},
      {"%s-%d", twenty, 0, twenty},
      {"%s-%d", twenty, 10, "abcdefghijklmnopq-10"},
      {"%s-%d", "abcdefghijklmnopq", 3, "abcdefghijklmnopq-3"},
      // 10 two-byte letters: one whole letter goes.
      {"%s-%d", umlauts, 3, umlauts.substr(0, 18) + "-3"},
      // A cut inside a letter backs off to the letter's start (19 bytes).
      {"%s-%d", "a" + umlauts.substr(0, 18), 3, "a" + umlauts.substr(0, 16) + "-3"},
      // Only %s, %d and %% are directives.
      {"%s%x%%%d", "ab", 7, "ab%x%7"},
  };
  for (const auto& c : cases) {
    const std::string got = getNameForRename(c.pattern, c.user, c.count);
    EXPECT_EQ(got, c.want) << c.pattern << " " << c.user << " " << c.count;
  }
}

TEST(ValidateName, RejectsWhatCommandsOrFilesCannotCarry) {
  for (const char* bad : {"", "-o", "--prefix=/", "a:b", "a\nb", "a,b", "a b", "a/b", "a\tb"}) {
    EXPECT_FALSE(validateName(bad)) << bad;
  }
  for (const char* good : {"alice", "John.Doe", "bob-1", "\xC3\x84" "bc", "a$"}) {
    EXPECT_TRUE(validateName(good)) << good;
  }
}

}  // namespace
}  // namespace user::platform
