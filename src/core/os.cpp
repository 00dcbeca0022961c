/*
 * Builds the platform-independent calls on ToLocal and internal::WriteSome, which each platform
 * supplies.
 */
#include "core/os.h"

#include <cerrno>

#include "core/os_internal.h"

namespace core {

long LocalOffset(std::time_t secs) { return ToLocal(secs).gmtoff; }

Status WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const long n = internal::WriteSome(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", what, errno));
    }
    // After a short write only the unwritten tail is left for the next turn.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace core
