// Process entry of the identity agent: no arguments runs the service in the
// foreground until SIGTERM, SIGINT or SIGHUP (SIGHUP only when not run by
// systemd; on Windows under the service
// control manager, or from a console until a console control event).
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "logger/logger.h"
#include "service/service.h"

namespace {
PLENX_COMPONENT_LOGGER(Log, "")
}  // namespace

int main(int argc, char** argv) {
  const bool wipesLibraryMemory = crypto::WipeLibraryMemoryOnFree();
  // Before start-up moves descriptor 2 to the standard-error file.
  (void)logger::AttachJournal();
  if (argc > 1) {
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("%s\n", service::kVersion);
      return 0;
    }
    std::fprintf(stderr, "usage: %s\n  runs the %s service in the foreground; takes no arguments\n",
                 argv[0], service::LoadServiceConfig().Name.c_str());
    return 2;
  }
#ifdef _WIN32
  // Keys live in this process: no crash dialog or error report with its memory.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#else
  // Keys live in this process: no core file, and no ptrace by the same uid.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) LOG_WARN(Log(), "core dumps stay on ({})", std::strerror(errno));
#endif
  if (!wipesLibraryMemory) LOG_WARN(Log(), "OpenSSL allocated before start: its freed buffers are not wiped");
  auto svc = service::Service::New(service::LoadServiceConfig());
  if (!svc) {
    LOG_FATAL(Log(), "{}", svc.error());
    return 1;
  }
  const auto ran = (*svc)->Run();
  if (!ran) LOG_ERROR(Log(), "{}", ran.error());
  // Threads left behind by a bounded stop may still run: leave without
  // tearing down process-wide state under them.
  std::fflush(nullptr);
#ifdef _WIN32
  ::ExitProcess(ran ? 0 : 1);
#else
  _exit(ran ? 0 : 1);
#endif
}
