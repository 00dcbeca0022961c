#pragma once
// Wiping memory that held a secret (keys, key text, decoded key bytes) in a
// way the compiler may not drop as a dead store before the memory is freed.
#include <string.h>

#include <cstddef>
#include <string>

#include "core/base64.h"

namespace core {

inline void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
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
