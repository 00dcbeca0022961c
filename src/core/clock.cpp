/*
 * Reads time through one atomic pointer, which starts at the real clock and which tests can
 * redirect.
 */
#include "core/clock.h"

#include <atomic>

namespace core {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

const RealClock kReal;
std::atomic<const Clock*> installed{&kReal};

}  // namespace

const Clock& SystemClock() { return *installed.load(std::memory_order_acquire); }

void SetClockForTest(const Clock* clock) {
  // Only the pointer is kept, so a test's clock must outlive its installation. Release pairs with
  // the acquire in SystemClock.
  installed.store(clock ? clock : &kReal, std::memory_order_release);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch())
      .count();
}

}  // namespace core
