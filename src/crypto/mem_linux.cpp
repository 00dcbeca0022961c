// Page layer of Protector on Linux: mmap/mlock/mprotect/madvise.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "crypto/internal.h"

namespace crypto::mem {
namespace {

size_t pageRound(size_t n) {
  // Asked for once and kept. With 4096-byte pages, 1 and 4096 both round to 4096, and 4097 to
  // 8192.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

uint8_t* allocMem(size_t capacity) {
  // mmap refuses a length of 0, so an empty request gets one page.
  const size_t size = pageRound(capacity == 0 ? 1 : capacity);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    LOG_ERROR(Log(), "allocate memory failed ({})", errno);
    return nullptr;
  }
  // Keep the secret out of core dumps; a kernel without the flag is no reason to fail.
  (void)::madvise(p, size, MADV_DONTDUMP);
  return static_cast<uint8_t*>(p);
}

void freeMem(uint8_t* p, size_t capacity) {
  if (p == nullptr) return;
  // munmap needs the length, so `capacity` must round to the same size as the value given to
  // allocMem.
  if (::munmap(p, pageRound(capacity == 0 ? 1 : capacity)) != 0) {
    LOG_ERROR(Log(), "release memory failed ({}, 0x{:X})", errno, reinterpret_cast<uintptr_t>(p));
  }
}

// Without `readWrite` even a read faults, so a holder must restore access before it touches the
// buffer.
core::Status memProtect(uint8_t* p, size_t capacity, bool readWrite) {
  if (::mprotect(p, pageRound(capacity == 0 ? 1 : capacity), readWrite ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
    const core::Error cause = core::SysError("mprotect", "protected buffer", errno);
    return core::Fail(core::Wrapf("protect memory failed ({})", cause));
  }
  return core::Ok();
}

core::Status lockMem(uint8_t* p, size_t length) {
  // Locks cover whole pages and do not nest: one munlock undoes several mlock calls on the same
  // page.
  if (::mlock(p, length) != 0) return core::Fail(core::SysError("mlock", "protected buffer", errno));
  return core::Ok();
}

core::Status unlockMem(uint8_t* p, size_t length) {
  if (::munlock(p, length) != 0) return core::Fail(core::SysError("munlock", "protected buffer", errno));
  return core::Ok();
}

// `p` must come from malloc, not from allocMem, whose pages the heap does not know.
size_t usableSize(void* p) { return ::malloc_usable_size(p); }

}  // namespace crypto::mem
