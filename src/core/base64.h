#pragma once
// Standard base64 with padding (RFC 4648 section 4).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

using Bytes = std::vector<uint8_t>;

// The encoded length of `n` bytes.
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }
// Writes Base64EncodedSize(data.size()) characters to `out`, and nothing
// else anywhere: for callers that keep the text in memory of their own.
void Base64EncodeTo(std::span<const uint8_t> data, char* out);
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Strict decoding: padding required, no white space, no other alphabet.
Result<Bytes> Base64Decode(std::string_view text);

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace core
