#include "core/env.h"

#include <charconv>
#include <cstdlib>

namespace core {

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::optional<long long> EnvNumber(const char* name, long long least) {
  const auto v = GetEnv(name);
  if (!v) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < least) return std::nullopt;
  return n;
}

void MillisFromEnv(const char* name, std::chrono::milliseconds& out, long long least) {
  if (auto ms = EnvNumber(name, least)) out = std::chrono::milliseconds(*ms);
}

}  // namespace core
