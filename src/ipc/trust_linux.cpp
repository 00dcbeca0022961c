#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "ipc/ipc_internal.h"
#include "user/platform/platform.h"

namespace ipc {

core::Result<std::optional<AccountId>> OrdinaryAccount(const std::string& name) {
  return user::platform::ExactOrdinaryUid(name);
}

db::ZonedTime LocalNow() {
  const auto t = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  long offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return db::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t), std::chrono::seconds(offset)};
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace ipc
