/*
 * Checks the encoder and decoder against known answers, each other and malformed input.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// RFC 4648 section 10.
TEST(Base64Test, KnownAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text) << plain;
    EXPECT_EQ(AsText(Base64Decode(text).value()), plain) << text;
  }
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\xfd", 3)), "//79") << "the last two letters of the alphabet";
}

TEST(Base64Test, EncodeToWritesExactlyTheEncodedSize) {
  const std::string in = "fooba";
  // Two spare '#' characters would show a write past the encoded size, such as a terminator.
  std::string out(Base64EncodedSize(in.size()) + 2, '#');
  Base64EncodeTo(AsBytes(in), out.data());
  EXPECT_EQ(out, "Zm9vYmE=##");
}

TEST(Base64Test, RoundTripAndStrictness) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string(32, '\xff')}) {
    EXPECT_EQ(AsText(Base64Decode(Base64Encode(s)).value()), s);
  }
  // In turn: a length not divisible by four, padding too early, a character after padding, a line
  // break, characters outside the alphabet, and the URL-style '-'.
  for (const char* bad : {"AQ=", "A===", "AQ=A", "AQ\n==", "****", "Zm9v-A=="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace core
