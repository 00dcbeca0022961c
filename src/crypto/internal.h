#pragma once
// Module-private pieces of crypto: the logger and the page layer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "logger/logger.h"

namespace crypto {

logger::Logger& Log();

namespace mem {
// Whole anonymous pages, read-write, excluded from core dumps; nullptr on
// failure (logged "allocate memory failed (<errno>)").
uint8_t* allocMem(size_t capacity);
// Failure is logged "release memory failed (<errno>, 0x<address>)".
void freeMem(uint8_t* p, size_t capacity);
// "protect memory failed (...)"
core::Status memProtect(uint8_t* p, size_t capacity, bool readWrite);
core::Status lockMem(uint8_t* p, size_t length);
core::Status unlockMem(uint8_t* p, size_t length);
// What the allocator actually gave for `p` (at least what was asked).
size_t usableSize(void* p);
}  // namespace mem

// The account database lookup shared by AddCert and ApplyACL:
// $PLENX_ACCOUNTS_ROOT (default /) + etc/passwd or etc/group, read as files.
struct AccountId {
  bool isUser = true;
  unsigned id = 0;
};
// An unreadable passwd file is an error; an unknown name is nullopt.
core::Result<std::optional<AccountId>> LookupAccount(const std::string& name, bool usersOnly);

}  // namespace crypto
