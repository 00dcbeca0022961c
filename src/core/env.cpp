/*
 * Overrides a duration from an environment variable and leaves the caller's value untouched when
 * the text is unusable.
 */
#include "core/env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace core {

void MillisFromEnv(const char* name, std::chrono::milliseconds& out, long long least) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  long long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  // The end check rejects trailing text, so "50ms" changes nothing.
  if (ec == std::errc() && *end == '\0' && ms >= least) out = std::chrono::milliseconds(ms);
}

}  // namespace core
