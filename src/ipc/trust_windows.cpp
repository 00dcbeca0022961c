#include <ctime>

#include "core/win32.h"
#include "ipc/ipc_internal.h"
#include "ipc/pipe_windows.h"
#include "user/platform/platform.h"

namespace ipc {

core::Result<std::optional<AccountId>> OrdinaryAccount(const std::string& name) {
  return user::platform::ExactOrdinarySid(name);
}

db::ZonedTime LocalNow() {
  const auto t = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  // The runtime has no tm_gmtoff: the local fields read as UTC, less the instant.
  struct tm local {};
  long offset = 0;
  if (::localtime_s(&local, &secs) == 0) offset = static_cast<long>(::_mkgmtime(&local) - secs);
  return db::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t), std::chrono::seconds(offset)};
}

std::string HostName() {
  wchar_t buf[256];
  DWORD size = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
  return core::Narrow(std::wstring_view(buf, size));
}

}  // namespace ipc
