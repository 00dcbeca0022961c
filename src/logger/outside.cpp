// Bytes from outside the agent, made safe for a log line.
#include <fmt/format.h>

#include "logger/logger.h"

namespace logger {
namespace {

// Length of the well-formed UTF-8 sequence at p (1..4), 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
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

}  // namespace

std::string Outside(std::string_view text, size_t max) {
  const size_t shown = std::min(text.size(), max);
  std::string out;
  out.reserve(shown + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < shown) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A sequence cut by the bound is shown as bytes, like a broken one.
      if (const size_t len = Utf8Length(p + i, shown - i); len != 0) {
        out.append(text.data() + i, len);
        i += len;
        continue;
      }
    }
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    ++i;
  }
  if (shown < text.size()) fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
  return out;
}

}  // namespace logger
