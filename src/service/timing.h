#pragma once
// Durations of the service core's waits. The defaults are the production
// values; the environment may shorten them for tests (milliseconds):
// PLENX_TICK_MS (1 s ticks and the DisconnectedMock pause),
// PLENX_INIT_WAIT_MS (the 30 s master-key and status waits),
// PLENX_BACKOFF_UNIT_MS (one second of the reconnect back-off),
// PLENX_PERIOD_UNIT_MS (one second of the report and sync periods and of
//   the activity upload pause),
// PLENX_DIAL_TIMEOUT_MS (the 45 s dial deadline),
// PLENX_LINK_IDLE_MS (the 60 s without a frame after which the cloud
//   connection counts as dead).
#include <chrono>

namespace service {

struct Timing {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds initWait{30000};
  std::chrono::milliseconds backoffUnit{1000};
  std::chrono::milliseconds periodUnit{1000};
  std::chrono::milliseconds dialTimeout{45000};
  std::chrono::milliseconds linkIdle{60000};
};

// Read once per process.
const Timing& GetTiming();

}  // namespace service
