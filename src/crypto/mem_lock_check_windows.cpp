// VirtualLock needs no privilege: the working set bounds it, and the
// protector's own allocation reports that.
#include "crypto/crypto.h"

namespace crypto {

std::optional<std::string> MemoryLockingRefused() { return std::nullopt; }

}  // namespace crypto
