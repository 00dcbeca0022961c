/*
 * Implements the ASCII helpers on new strings, leaving the viewed input unchanged.
 */
#include "core/text.h"

namespace core {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  // For " ab " `b` is 1 and the last non-blank is at 2, so 2 - 1 + 1 = 2 characters stay.
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

}  // namespace core
