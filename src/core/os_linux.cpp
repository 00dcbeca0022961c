/*
 * Serves the calls of os.h from the C library and the kernel. A failed conversion comes back as a
 * zero LocalTime and a failed host name as an error, while WriteSome leaves errno for WriteAll to
 * read.
 */
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/env.h"
#include "core/os.h"
#include "core/os_internal.h"

namespace core {

LocalTime ToLocal(std::time_t secs) {
  LocalTime l;
  if (::localtime_r(&secs, &l.tm) == nullptr) return LocalTime{};
  l.gmtoff = l.tm.tm_gmtoff;
  if (l.tm.tm_zone != nullptr) l.zone = l.tm.tm_zone;
  return l;
}

Result<std::string> HostName() {
  // The last byte stays zero because gethostname is not told of it: a truncated name need not be
  // terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(SysError("gethostname", "", errno));
  return std::string(buf);
}

void SetUpAllocator() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  (void)::mallopt(M_ARENA_MAX, 2);
#endif
}

long internal::WriteSome(int fd, const char* p, size_t n) { return ::write(fd, p, n); }

std::vector<int> TakeActivatedDescriptors() {
  // Read before the variables are cleared, which happens even when they name another process.
  const auto pid = GetEnv("LISTEN_PID");
  const auto count = GetEnv("LISTEN_FDS");
  (void)::unsetenv("LISTEN_PID");
  (void)::unsetenv("LISTEN_FDS");
  (void)::unsetenv("LISTEN_FDNAMES");
  std::vector<int> fds;
  if (!pid || !count || std::strtoll(pid->c_str(), nullptr, 10) != ::getpid()) return fds;
  const long n = std::strtol(count->c_str(), nullptr, 10);
  // LISTEN_FDS=2 takes descriptors 3 and 4; a zero or negative count takes none.
  for (int fd = 3; n > 0 && n < 64 && fd < 3 + n; ++fd) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace core
