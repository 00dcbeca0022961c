// Page layer of Protector on Windows: VirtualAlloc/VirtualLock/VirtualProtect.
#include <malloc.h>
#include <windows.h>

#include <cstdlib>

#include "core/win32.h"
#include "crypto/internal.h"

namespace crypto::mem {
namespace {

size_t pageRound(size_t n) {
  static const size_t page = [] {
    SYSTEM_INFO si{};
    ::GetSystemInfo(&si);
    return static_cast<size_t>(si.dwPageSize);
  }();
  return (n + page - 1) / page * page;
}

}  // namespace

// Committed pages come zeroed. Windows writes no core dumps of its own; a
// crash dump taken by a debugger is the administrator's choice.
uint8_t* allocMem(size_t capacity) {
  void* p = ::VirtualAlloc(nullptr, pageRound(capacity == 0 ? 1 : capacity), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) {
    LOG_ERROR(Log(), "allocate memory failed ({})", ::GetLastError());
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

void freeMem(uint8_t* p, size_t) {
  if (p == nullptr) return;
  if (!::VirtualFree(p, 0, MEM_RELEASE)) {
    LOG_ERROR(Log(), "release memory failed ({}, 0x{:X})", ::GetLastError(), reinterpret_cast<uintptr_t>(p));
  }
}

core::Status memProtect(uint8_t* p, size_t capacity, bool readWrite) {
  DWORD old = 0;
  if (!::VirtualProtect(p, pageRound(capacity == 0 ? 1 : capacity), readWrite ? PAGE_READWRITE : PAGE_NOACCESS,
                        &old)) {
    const core::Error cause = core::LastWinError("VirtualProtect", "protected buffer");
    return core::Fail(core::Wrapf("protect memory failed ({})", cause));
  }
  return core::Ok();
}

// Locked pages stay in memory while the process has any thread running;
// the working-set minimum bounds how much one process may lock.
core::Status lockMem(uint8_t* p, size_t length) {
  if (!::VirtualLock(p, length)) return core::Fail(core::LastWinError("VirtualLock", "protected buffer"));
  return core::Ok();
}

core::Status unlockMem(uint8_t* p, size_t length) {
  if (!::VirtualUnlock(p, length)) return core::Fail(core::LastWinError("VirtualUnlock", "protected buffer"));
  return core::Ok();
}

size_t usableSize(void* p) { return ::_msize(p); }

}  // namespace crypto::mem
