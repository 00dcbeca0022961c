// Where the derived key 2 gets its device binding on Linux.
#include "crypto/internal.h"
#include "system/system.h"

namespace crypto {

core::Result<std::string> SystemVolumeUuid() { return sys::Manager().GetSystemVolumeUuid(); }

}  // namespace crypto
