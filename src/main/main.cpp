// Process entry of the identity agent: no arguments runs the service in the
// foreground until SIGTERM, SIGINT or SIGHUP (SIGHUP only when not run by
// systemd; on Windows under the service
// control manager, or from a console until a console control event).
// `--leave` releases the device from the directory instead (the package's
// purge runs it) and prints the local accounts the directory changed.
// Started as root on Linux, the service forks its account helper and gives
// up root (main/split.h); `--leave` stays one process.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#include <unistd.h>

#include "main/split.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/os.h"
#include "crypto/crypto.h"
#include "logger/logger.h"
#include "quit_manager/quit_manager.h"
#include "service/service.h"
#include "user/platform/platform.h"
#include "utils/instance.h"
#include "utils/utils.h"

namespace {
PLENX_COMPONENT_LOGGER(Log, "")

// What leaving the directory does to the accounts, while no agent runs on
// the data folder; the data folder itself is the caller's to remove.
int leave() {
  auto folder = utils::GetDataFolder();
  if (!folder) {
    std::fprintf(stderr, "no data folder (%s)\n", folder.error().Message().c_str());
    return 1;
  }
  if (!utils::IsDirExist(*folder)) {
    std::printf("No data folder at %s: the device holds nothing to release.\n", folder->c_str());
    return 0;
  }
  auto lock = utils::LockDataFolder(*folder);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().Message().c_str());
    return 1;
  }
  logger::ResetLogPathAndLogLevel(*folder + "/log/service.log", *folder + "/component.debug");
  user::SetInstance(&user::platform::Default());
  LOG_NOTICE(Log(), "Leaving the directory: releasing the device's local accounts");
  quit_manager::DoQuit();
  const auto changed = quit_manager::ChangedAccounts();
  std::printf("The device is released from the directory.\n");
  if (changed.empty()) {
    std::printf("The directory changed no local account.\n");
  } else {
    std::printf("Local accounts the directory changed (names, privileges and full names stay as they are now):\n");
    for (const auto& line : changed) std::printf("  %s\n", logger::Outside(line).c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::SetUpAllocator();
  const bool wipesLibraryMemory = crypto::WipeLibraryMemoryOnFree();
  // Before start-up moves descriptor 2 to the standard-error file.
  (void)logger::AttachJournal();
  if (argc > 1) {
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("%s\n", service::kVersion);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--leave") == 0) return leave();
    std::fprintf(stderr,
                 "usage: %s [--leave]\n  runs the %s service in the foreground;\n"
                 "  --leave releases the device from the directory and lists the accounts it changed\n",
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
#ifndef _WIN32
  // After New, which binds the accounts to this process; before any thread
  // or any byte from outside.
  auto split = agent::StartSplit();
  if (!split) {
    LOG_FATAL(Log(), "{}", split.error());
    return 1;
  }
#endif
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
