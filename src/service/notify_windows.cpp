// The service control manager's side of readiness and stopping; Windows has
// no watchdog of a running service.
#include "service/host_windows.h"
#include "service/service_internal.h"

namespace service {

void NotifyReady() { scm::Report(SERVICE_RUNNING); }

void NotifyStopping() { scm::Report(SERVICE_STOP_PENDING, 5000); }

void FeedWatchdog() {}

// The manager shows no status text; the failure's log line and exit code say it.
void NotifyStatus(const std::string&) {}

}  // namespace service
