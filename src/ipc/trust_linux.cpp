#include "ipc/ipc_internal.h"
#include "user/platform/platform.h"

namespace ipc {

core::Result<std::optional<AccountId>> OrdinaryAccount(const std::string& name) {
  return user::platform::ExactOrdinaryUid(name);
}

}  // namespace ipc
