// VirtualLock needs no privilege, but the working-set minimum bounds how
// much one process may lock: it is raised at start for the keys the agent
// holds at most.
#include <windows.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/win32.h"
#include "crypto/crypto.h"

namespace crypto {

std::optional<std::string> MemoryLockingRefused() { return std::nullopt; }

core::Status ReserveLockedMemory(size_t protectors) {
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  const size_t page = si.dwPageSize;
  if (protectors > std::numeric_limits<size_t>::max() / 2 / kPagesPerProtector / page)
    return core::Fail(core::Errorf("{} protected keys are more than this process can address", protectors));
  const size_t need = protectors * kPagesPerProtector * page;
  HANDLE self = ::GetCurrentProcess();
  SIZE_T minimum = 0, maximum = 0;
  if (!::GetProcessWorkingSetSize(self, &minimum, &maximum))
    return core::Fail(core::Wrapf("the working set cannot be read, so locked keys may not fit ({})",
                                  core::LastWinError("GetProcessWorkingSetSize", "this process")));
  // On top of what the process has: its own pages take the minimum's room.
  const SIZE_T newMinimum = minimum + need;
  const SIZE_T newMaximum = (maximum > minimum ? maximum : minimum) + need;
  if (!::SetProcessWorkingSetSize(self, newMinimum, newMaximum)) {
    const core::Error cause = core::LastWinError("SetProcessWorkingSetSize", "this process");
    return core::Fail(core::Wrapf(
        "the working set cannot be raised to {}-{} bytes for {} bytes of locked keys ({}): sign-ins may fail to "
        "lock their keys; give the service account the privilege to increase a process working set "
        "(SeIncreaseWorkingSetPrivilege) or free memory",
        newMinimum, newMaximum, need, cause));
  }
  return core::Ok();
}

}  // namespace crypto
