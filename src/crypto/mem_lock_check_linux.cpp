// Whether memory locking is permitted: in a container without CAP_IPC_LOCK
// and with no locked-memory allowance the master key cannot be held, and
// only a start-up probe says why before the first key arrives.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crypto/crypto.h"

namespace crypto {

std::optional<std::string> MemoryLockingRefused() {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;  // not the question asked here
  const int rc = ::mlock(p, page);
  const int err = errno;
  if (rc == 0) (void)::munlock(p, page);
  ::munmap(p, page);
  if (rc == 0) return std::nullopt;
  const char* what = err == EPERM ? "memory locking is not permitted" : "no memory may be locked";
  return fmt::format(
      "{} (mlock: {}): the master key cannot be held and no directory user can sign in. "
      "Give the agent CAP_IPC_LOCK (systemd-nspawn --capability=CAP_IPC_LOCK, container runtimes "
      "--cap-add IPC_LOCK) or a locked-memory allowance (LimitMEMLOCK= in the unit)",
      what, std::strerror(err));
}

core::Status ReserveLockedMemory(size_t) { return core::Ok(); }

}  // namespace crypto
