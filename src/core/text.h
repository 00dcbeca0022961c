#pragma once
// Small text helpers for the ASCII keywords of files and protocols (units,
// GUIDs, host names, NO_PROXY entries). Locale-independent: only A-Z and the
// six ASCII blanks are special, every other byte is kept as it is.
#include <string>
#include <string_view>

namespace core {

constexpr char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z lowered.
std::string AsciiLower(std::string_view s);
// `s` without leading and trailing " \t\r\n\v\f".
std::string Trim(std::string_view s);

}  // namespace core
