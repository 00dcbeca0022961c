#include "utils/sync_request.h"

#include <condition_variable>
#include <mutex>

namespace utils {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable_any done;
  uint64_t asked = 0;     // asks so far
  uint64_t taken = 0;     // the last ask the running round covers
  uint64_t finished = 0;  // the last ask a finished round covered
  SyncOutcome last;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::optional<SyncOutcome> AskFullSync(std::stop_token stop, std::chrono::milliseconds limit) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  const uint64_t mine = ++s.asked;
  if (!s.done.wait_for(lock, stop, limit, [&] { return s.finished >= mine; })) return std::nullopt;
  return s.last;
}

bool TakeSyncAsk() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.asked == s.taken) return false;
  s.taken = s.asked;
  return true;
}

void FinishSync(const SyncOutcome& outcome) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    s.finished = s.taken;
    s.last = outcome;
  }
  s.done.notify_all();
}

}  // namespace utils
