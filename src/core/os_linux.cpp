#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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

}  // namespace core
