#pragma once
// Wiping memory that held a secret (keys, key text, decoded key bytes) in a
// way the compiler may not drop as a dead store before the memory is freed.
#include <string.h>

#include <cstddef>
#include <string>

#include "core/base64.h"

namespace core {

inline void Wipe(void* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
#ifdef _WIN32
  // What SecureZeroMemory does: volatile stores the compiler must keep.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- != 0) *v++ = 0;
#else
  ::explicit_bzero(p, n);
#endif
}
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }

// Wipes the object it watches when it goes out of scope.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& watched) : watched_(watched) {}
  ~WipeOnExit() { Wipe(watched_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& watched_;
};

}  // namespace core
