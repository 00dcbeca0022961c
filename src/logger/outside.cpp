// Bytes from outside the agent, made safe for a log line, and the escaping
// the sinks themselves apply to whatever a caller passes.
#include <fmt/format.h>

#include "logger/logger.h"
#include "logger/logger_internal.h"

namespace logger {
namespace internal {

size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07u;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  // C1 controls (U+0080..U+009F) steer some terminals like ESC does.
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return len;
}

size_t AppendPrintable(std::string& out, std::string_view text, bool backslash, size_t maxOut) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && out.size() < maxOut) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && (c != '\\' || !backslash)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A sequence cut short is shown as bytes, like a broken one.
      if (const size_t len = Utf8Length(p + i, n - i); len != 0) {
        out.append(text.data() + i, len);
        i += len;
        continue;
      }
    }
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    ++i;
  }
  return i;
}

}  // namespace internal

std::string Outside(std::string_view text, size_t max) {
  const size_t shown = std::min(text.size(), max);
  std::string out;
  out.reserve(shown + 16);
  internal::AppendPrintable(out, text.substr(0, shown), true, SIZE_MAX);
  if (shown < text.size()) fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
  return out;
}

}  // namespace logger
