#include <csignal>
#include <cstring>

#include <unistd.h>

#include "service/service.h"
#include "service/service_internal.h"

namespace service {

// Stop signals are blocked before any thread exists, so every later thread
// inherits the mask and sigwait here is the only place they arrive.
core::Status Service::Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return core::Fail(core::SysError("pthread_sigmask", config_.Name, rc));
  // A start-up step that stopped the start wakes the wait below.
  onFailedStart([] { (void)::kill(::getpid(), SIGTERM); });
  if (auto s = Start(); !s) return s;
  int sig = 0;
  while (true) {
    if (int rc = sigwait(&set, &sig); rc == 0) break;
  }
  auto stopped = Stop();
  releaseRunner();
  if (auto failed = StartFailure(); !failed) return failed;
  return stopped;
}

}  // namespace service
