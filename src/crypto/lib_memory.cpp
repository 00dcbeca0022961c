// The crypto library's own buffers (a decoded key's DER copy, big-number
// temporaries, cipher contexts) are wiped when freed, whether or not the
// library cleanses them itself. Only the allocator's usable size is the
// platform's (mem_<os>.cpp).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/wipe.h"
#include "crypto/internal.h"

namespace crypto {
namespace {

void* libMalloc(size_t n, const char*, int) { return std::malloc(n); }
void libFree(void* p, const char*, int) {
  if (p == nullptr) return;
  core::Wipe(p, mem::usableSize(p));
  std::free(p);
}
void* libRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    libFree(p, file, line);
    return nullptr;
  }
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  const size_t old = mem::usableSize(p);
  std::memcpy(q, p, old < n ? old : n);
  libFree(p, file, line);
  return q;
}

}  // namespace

bool WipeLibraryMemoryOnFree() { return CRYPTO_set_mem_functions(libMalloc, libRealloc, libFree) == 1; }

}  // namespace crypto
