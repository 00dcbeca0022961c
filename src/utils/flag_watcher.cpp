/*
 * Flags live in one map behind a shared mutex, which writers take exclusively and readers share; a
 * wait is a loop of separate reads that holds no lock while it sleeps.
 */
#include "utils/flag_watcher.h"

#include <mutex>
#include <thread>

#include "core/cancel.h"

namespace utils {

void FlagWatcher::Set(std::initializer_list<int> flags) {
  std::unique_lock g(lock_);
  for (int f : flags) flags_[f] = true;
}

void FlagWatcher::Unset(std::initializer_list<int> flags) {
  std::unique_lock g(lock_);
  for (int f : flags) flags_[f] = false;
}

bool FlagWatcher::Get(int flag) const {
  std::shared_lock g(lock_);
  auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int flag, bool expect, std::stop_token abortCtx,
                       std::chrono::milliseconds timeout) {
  // Whole sleeps that fit the limit, rounded down: 250 ms gives 2, so the flag is read at about 0,
  // 100 and 200 ms before the wait fails.
  const auto allowed = timeout / sleepTime;
  decltype(timeout / sleepTime) taken = 0;
  while (true) {
    // Read ahead of the limit and the token, so a flag that already matches wins even with a zero
    // limit or a stopped token.
    if (Get(flag) == expect) return true;
    if (timeout.count() >= 0) {
      if (taken >= allowed) return false;
      ++taken;
    }
    if (abortCtx.stop_possible()) {
      if (!core::SleepFor(abortCtx, sleepTime)) return false;
    } else {
      std::this_thread::sleep_for(sleepTime);
    }
  }
}

void FlagWatcher::ResetForTest() {
  std::unique_lock g(lock_);
  flags_.clear();
}

FlagWatcher& GlobalWatcher() {
  static FlagWatcher w;
  return w;
}

}  // namespace utils
