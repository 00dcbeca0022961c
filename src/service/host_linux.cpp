#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/env.h"
#include "service/service.h"
#include "service/service_internal.h"

namespace service {

namespace {

// systemd stops a unit with SIGTERM (SIGINT where configured) and never with
// SIGHUP; under it a SIGHUP comes from elsewhere, such as the kernel's
// hang-up of a stopped orphaned process group, and stopping on it would end
// the agent with status 0, which Restart=on-failure leaves down.
bool underServiceManager() {
  return !core::EnvOr("NOTIFY_SOCKET", "").empty() || !core::EnvOr("INVOCATION_ID", "").empty();
}

}  // namespace

// Stop signals are blocked before any thread exists, so every later thread
// inherits the mask and sigwait here is the only place they arrive. SIGHUP
// stays blocked under the service manager too: ignored here, not by default
// action.
core::Status Service::Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return core::Fail(core::SysError("pthread_sigmask", config_.Name, rc));
  const bool managed = underServiceManager();
  // A start-up step that stopped the start wakes the wait below.
  onFailedStart([] { (void)::kill(::getpid(), SIGTERM); });
  if (auto s = Start(); !s) return s;
  int sig = 0;
  while (true) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP && managed) {
      LOG_WARN(Log(), "SIGHUP ignored: under the service manager only SIGTERM or SIGINT stops the service");
      continue;
    }
    break;
  }
  LOG_INFO(Log(), "{} received", sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
  auto stopped = Stop();
  releaseRunner();
  if (auto failed = StartFailure(); !failed) return failed;
  return stopped;
}

}  // namespace service
