#pragma once
// A short spin before a thread sleeps on a hand-over. Waking a sleeping
// thread costs tens of microseconds on virtual machines, more than a typical
// hand-over between the agent's threads takes, so a waiter that is about to
// be served stays awake for a moment first. The spin pays only when the
// thread it waits for runs on another CPU meanwhile, so it is skipped when
// this process may use one CPU only, and a thread whose spins keep missing
// (a loaded machine, a slow producer) stops spinning for a while.
#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>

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

#ifdef _WIN32
// The process affinity mask's count (core/win32_windows.cpp).
unsigned CpusInAffinity();
#endif

// How many CPUs this process may run on (its affinity mask, not the
// machine's count: a container or taskset may pin it to fewer).
inline unsigned AllowedCpus() {
#ifdef _WIN32
  static const unsigned n = CpusInAffinity();
#else
  static const unsigned n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
  }();
#endif
  return n;
}

inline bool SeveralCpus() { return AllowedCpus() > 1; }

// A record of how spins fared. After kMissesBeforeBackOff misses in a row
// the next `skip` waits go straight to sleep; the pause doubles with every
// further run of misses, and one hit ends it. One record may serve several
// threads (the connections of a server, each on a thread of its own, learn
// together): its counts are atomic, and a count lost to a race only moves
// the next back-off by one wait.
class SpinHistory {
 public:
  static constexpr unsigned kMissesBeforeBackOff = 3;
  static constexpr unsigned kLongestPause = 1024;

  bool ShouldSpin() {
    unsigned skip = skip_.load(std::memory_order_relaxed);
    if (skip == 0) return true;
    skip_.compare_exchange_weak(skip, skip - 1, std::memory_order_relaxed);
    return false;
  }
  void Hit() {
    misses_.store(0, std::memory_order_relaxed);
    pause_.store(0, std::memory_order_relaxed);
  }
  void Miss() {
    if (misses_.fetch_add(1, std::memory_order_relaxed) + 1 < kMissesBeforeBackOff) return;
    misses_.store(0, std::memory_order_relaxed);
    const unsigned pause = pause_.load(std::memory_order_relaxed);
    const unsigned next = std::min(kLongestPause, pause == 0 ? 8 : pause * 2);
    pause_.store(next, std::memory_order_relaxed);
    skip_.store(next, std::memory_order_relaxed);
  }

 private:
  std::atomic<unsigned> misses_{0};
  std::atomic<unsigned> pause_{0};
  std::atomic<unsigned> skip_{0};
};

// Whether ready() came true within about `limit`, spinning per `history`.
template <typename Ready>
bool SpinBriefly(Ready ready, SpinHistory& history,
                 std::chrono::nanoseconds limit = std::chrono::microseconds(50)) {
  if (!SeveralCpus() || !history.ShouldSpin()) return ready();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      history.Hit();
      return true;
    }
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= end) {
      const bool late = ready();
      if (late) history.Hit();
      else history.Miss();
      return late;
    }
  }
}

// The same with the calling thread's own history.
template <typename Ready>
bool SpinBriefly(Ready ready, std::chrono::nanoseconds limit = std::chrono::microseconds(50)) {
  thread_local SpinHistory history;
  return SpinBriefly(ready, history, limit);
}

}  // namespace core
