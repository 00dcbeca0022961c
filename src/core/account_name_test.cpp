#include "core/account_name.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Pairs that Unicode case folding would call the same account; the account
// files and getpwnam compare bytes, so only A-Z may differ.
TEST(SameAccountName, AsciiLetterCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"sam", "sam", true},
      {"SAM", "sam", true},
      {"Sam_1-x", "sAM_1-X", true},
      {"", "", true},
      {"sam", "sam ", false},                      // a trailing blank is another name
      {"\xC5\xBF" "am", "sam", false},             // ſam: long s folds to s in Unicode
      {"\xC5\xBF" "am", "SAM", false},
      {"\xE2\x84\xAA" "ate", "kate", false},       // KELVIN SIGN folds to k in Unicode
      {"\xE2\x84\xAA" "ate", "Kate", false},
      {"d\xC4\xB1" "lek", "dilek", false},         // Turkish dotless i
      {"d\xC4\xB1" "lek", "DILEK", false},
      {"D\xC4\xB0" "LEK", "dilek", false},         // Turkish dotted capital I
      {"\xC3\x84" "bc", "\xC3\xA4" "bc", false},   // Ä / ä
      {"m\xC3\xBC" "ller", "M\xC3\xBC" "LLER", true},  // the same non-ASCII bytes
      {"stra\xC3\x9F" "e", "STRASSE", false},
      {"al1ce", "alIce", false},
      {"[x]", "{x}", false},                       // 0x5B/0x7B differ by the case bit
      {"@a", "`a", false},
      {"a\xFF", "A\xFF", true},                    // bytes that are not UTF-8 only match themselves
      {"\xFF", "\xDF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameAccountName(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameAccountName(c.b, c.a), c.same) << c.b << " / " << c.a;
    EXPECT_EQ(AccountNameKey(c.a) == AccountNameKey(c.b), c.same) << "key of " << c.a << " / " << c.b;
  }
}

TEST(IsReservedAccountName, GuestAndTheServiceAccountInAnyAsciiCase) {
  const std::pair<const char*, bool> cases[] = {
      {"guest", true},          {"GUEST", true},          {"Guest", true},
      {"zezazezuvodezo", true}, {"ZezazezuvoDEZO", true}, {"guests", false},
      {"gue\xC5\xBF" "t", false}, {"", false},            {"root", false},
  };
  for (const auto& [name, reserved] : cases) EXPECT_EQ(IsReservedAccountName(name), reserved) << name;
}

}  // namespace
}  // namespace core
