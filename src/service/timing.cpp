/*
 * Fills a Timing with its built-in durations, lets each environment variable replace its own
 * field, and keeps the result in a function-local static, so later changes to the environment have
 * no effect.
 */
#include "service/timing.h"
#include "core/env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace service {
namespace {

Timing load() {
  Timing t;
  core::MillisFromEnv("PLENX_TICK_MS", t.tick);
  core::MillisFromEnv("PLENX_INIT_WAIT_MS", t.initWait);
  core::MillisFromEnv("PLENX_BACKOFF_UNIT_MS", t.backoffUnit);
  core::MillisFromEnv("PLENX_PERIOD_UNIT_MS", t.periodUnit);
  core::MillisFromEnv("PLENX_DIAL_TIMEOUT_MS", t.dialTimeout);
  core::MillisFromEnv("PLENX_LINK_IDLE_MS", t.linkIdle, 100);
  return t;
}

}  // namespace

const Timing& GetTiming() {
  static const Timing t = load();
  return t;
}

}  // namespace service
