#pragma once
// A short spin before a thread sleeps on a hand-over. Waking a sleeping
// thread costs tens of microseconds on virtual machines, more than a typical
// hand-over between the agent's threads takes, so a waiter that is about to
// be served stays awake for a moment first. Not on a single CPU, where the
// thread it waits for cannot run meanwhile.
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace core {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether ready() came true within about `limit`.
template <typename Ready>
bool SpinBriefly(Ready ready, std::chrono::nanoseconds limit = std::chrono::microseconds(50)) {
  static const bool several = std::thread::hardware_concurrency() > 1;
  if (!several) return ready();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= end) return ready();
  }
}

}  // namespace core
