// systemd's notify protocol: readiness, stop and the watchdog. Every call is
// a no-op when the service manager gave no notify socket.
#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "service/service_internal.h"

namespace service {

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

void FeedWatchdog() {
  static const uint64_t interval = [] {
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
  }();
  if (interval == 0) return;
  // A few feeds per interval: one late tick must not count as a hang.
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  if (prev != 0 && now - prev < static_cast<int64_t>(interval / 4)) return;
  if (!last.compare_exchange_strong(prev, now)) return;
  (void)sd_notify(0, "WATCHDOG=1");
}

}  // namespace service
