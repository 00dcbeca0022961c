#include "core/win32.h"
#include "ipc/ipc_internal.h"
#include "ipc/pipe_windows.h"
#include "user/platform/platform.h"

namespace ipc {

core::Result<std::optional<AccountId>> OrdinaryAccount(const std::string& name) {
  return user::platform::ExactOrdinarySid(name);
}

}  // namespace ipc
