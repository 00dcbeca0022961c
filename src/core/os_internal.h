#pragma once
// The per-platform halves of core/os.h (os_<os>.cpp).
#include <cstddef>

namespace core::internal {

// One write of up to `n` bytes; -1 and errno.
long WriteSome(int fd, const char* p, size_t n);

}  // namespace core::internal
