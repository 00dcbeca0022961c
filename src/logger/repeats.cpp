// Lines that outsiders can repeat, written once per interval and key.
#include <algorithm>
#include <vector>

#include "core/clock.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"

namespace logger {
namespace {

// Every limiter, so that a test reset finds the ones static at call sites.
struct Limiters {
  std::mutex mu;
  std::vector<RepeatLimiter*> all;
};
Limiters& All() {
  static Limiters* l = new Limiters;  // never destroyed: limiters may outlive main
  return *l;
}

}  // namespace

RepeatLimiter::RepeatLimiter(std::chrono::seconds interval, size_t maxKeys)
    : interval_(interval), maxKeys_(maxKeys) {
  auto& l = All();
  std::lock_guard g(l.mu);
  l.all.push_back(this);
}

RepeatLimiter::~RepeatLimiter() {
  auto& l = All();
  std::lock_guard g(l.mu);
  std::erase(l.all, this);
}

void RepeatLimiter::Clear() {
  std::lock_guard g(mu_);
  slots_.clear();
  overflow_ = Slot{};
  overflowUsed_ = false;
}

void internal::ClearRepeatLimitersForTest() {
  auto& l = All();
  std::lock_guard g(l.mu);
  for (RepeatLimiter* r : l.all) r->Clear();
}

std::optional<uint64_t> RepeatLimiter::AdmitSlot(Slot& slot, std::chrono::system_clock::time_point now,
                                                 bool fresh) {
  // A clock set back starts a new interval rather than silencing the key
  // until the old one would have ended.
  if (fresh || now - slot.since >= interval_ || now < slot.since) {
    const uint64_t dropped = slot.dropped;
    slot = Slot{now, 0};
    return dropped;
  }
  ++slot.dropped;
  return std::nullopt;
}

std::optional<uint64_t> RepeatLimiter::Admit(std::string_view key) {
  const auto now = core::SystemClock().Now();
  std::lock_guard g(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) return AdmitSlot(it->second, now, false);
  if (slots_.size() >= maxKeys_) {
    // A key idle past its interval would be written afresh anyway.
    std::erase_if(
        slots_, [&](const auto& kv) { return now - kv.second.since >= interval_ || now < kv.second.since; });
  }
  if (slots_.size() < maxKeys_) {
    slots_.emplace(std::string(key), Slot{now, 0});
    return 0;
  }
  const bool fresh = !overflowUsed_;
  overflowUsed_ = true;
  return AdmitSlot(overflow_, now, fresh);
}

std::string WithSuppressed(std::string msg, uint64_t n) {
  if (n > 0) fmt::format_to(std::back_inserter(msg), " ({} similar lines suppressed)", n);
  return msg;
}

}  // namespace logger
