#include <io.h>
#include <windows.h>

#include "core/os.h"
#include "core/os_internal.h"
#include "core/win32.h"

namespace core {

LocalTime ToLocal(std::time_t secs) {
  LocalTime l;
  if (::localtime_s(&l.tm, &secs) != 0) return LocalTime{};
  // The runtime has no tm_gmtoff: the local fields read as UTC, less the instant.
  std::tm copy = l.tm;
  l.gmtoff = static_cast<long>(::_mkgmtime(&copy) - secs);
  // The runtime's zone names (from TZ, else the system's zone), set by localtime_s.
  if (const char* name = _tzname[l.tm.tm_isdst > 0 ? 1 : 0]) l.zone = name;
  return l;
}

Result<std::string> HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size))
    return Fail(LastWinError("GetComputerNameExW", ""));
  name.resize(size);
  return Narrow(name);
}

// _write takes an unsigned count: a gigabyte at a time.
long internal::WriteSome(int fd, const char* p, size_t n) {
  return ::_write(fd, p, n > (1u << 30) ? 1u << 30 : static_cast<unsigned>(n));
}

// The process heap returns large blocks by itself.
void SetUpAllocator() {}

}  // namespace core
