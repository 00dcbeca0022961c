/*
 * Converts between bytes and padded base64, three bytes to four characters at a time. Encoding
 * indexes the alphabet with 6-bit pieces; decoding uses a reverse table built from that same
 * alphabet at compile time, so the two can't disagree. The string encoder sizes its buffer first
 * and lets the raw writer fill it.
 */
#include "core/base64.h"

#include <array>

namespace core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  // -1 marks characters outside the alphabet, as 0 is the value of 'A'.
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

}  // namespace

void Base64EncodeTo(std::span<const uint8_t> data, char* out) {
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". For "f" (0x66) v is
  // 0x660000, whose top pieces are 25 and 32: "Zg==".
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out(Base64EncodedSize(data.size()), '\0');
  Base64EncodeTo(data, out.data());
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Errorf("illegal base64 data at input byte {}", text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last = i + 4 == text.size();
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // to the table and is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      v[k] = kReverse[static_cast<uint8_t>(c)];
      // The pad test refuses a character after padding: "AQ=A" fails at byte 3.
      if (v[k] < 0 || pad > 0) return Fail(Errorf("illegal base64 data at input byte {}", i + k));
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace core
