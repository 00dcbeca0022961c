#pragma once
// Wall-clock time behind an interface so tests can set and advance it.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace core {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The process-wide clock: the system clock unless a test installed another.
const Clock& SystemClock();
// Installs `clock` (nullptr restores the system clock). Test-only.
void SetClockForTest(const Clock* clock);
// SystemClock().Now() in whole seconds since 1970-01-01 UTC.
int64_t NowUnix();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::system_clock::now()) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace core
