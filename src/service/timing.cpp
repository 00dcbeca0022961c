#include "service/timing.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace service {
namespace {

void fromEnv(const char* name, std::chrono::milliseconds& out) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  long long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec == std::errc() && *end == '\0' && ms >= 0) out = std::chrono::milliseconds(ms);
}

Timing load() {
  Timing t;
  fromEnv("PLENX_TICK_MS", t.tick);
  fromEnv("PLENX_INIT_WAIT_MS", t.initWait);
  fromEnv("PLENX_BACKOFF_UNIT_MS", t.backoffUnit);
  fromEnv("PLENX_PERIOD_UNIT_MS", t.periodUnit);
  fromEnv("PLENX_DIAL_TIMEOUT_MS", t.dialTimeout);
  return t;
}

}  // namespace

const Timing& GetTiming() {
  static const Timing t = load();
  return t;
}

}  // namespace service
