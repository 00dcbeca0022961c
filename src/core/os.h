#pragma once
// The few operating-system reads and writes that many modules' seams share:
// the local zone, the host name, writing a whole buffer to a descriptor.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

struct LocalTime {
  std::tm tm{};      // the local calendar fields
  long gmtoff = 0;   // seconds east of UTC
  std::string zone;  // abbreviation, may be empty
};
// `secs` in the local zone; all fields zero (offset 0) when the C runtime
// cannot convert it.
LocalTime ToLocal(std::time_t secs);
// The local zone's offset from UTC at `secs`, in seconds east; 0 when unknown.
long LocalOffset(std::time_t secs);

// The machine's host name, as the system reports it (gethostname; the
// physical DNS host name on Windows).
Result<std::string> HostName();

// Writes all of `bytes` to the descriptor, again after interruptions and
// short writes; the error names `what` ("write <what>: <reason>").
Status WriteAll(int fd, std::string_view bytes, std::string_view what);

#ifndef _WIN32
// The descriptors the service manager passed this process (socket
// activation: $LISTEN_PID is this process, descriptors 3.. are
// $LISTEN_FDS, at most 64), made close-on-exec; none without them. The
// variables are cleared so no child takes them.
std::vector<int> TakeActivatedDescriptors();
#endif

// Sets the C allocator up for a long-running service, before any thread
// starts (glibc; nothing on Windows): blocks of 128 KiB and more are mapped
// on their own at a fixed threshold and unmapped when freed (glibc would
// raise the threshold after the first large free and keep later large
// answers in thread arenas that it never trims back), and at most two heap
// arenas, each of which costs idle pages.
void SetUpAllocator();

}  // namespace core
