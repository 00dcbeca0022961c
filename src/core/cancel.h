#pragma once
// Cancellation is std::stop_token. These waits return at once when the token
// is cancelled, never after a poll interval.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace core {

// Sleeps for `d` or until `token` is cancelled. Returns false when cancelled.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token token, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

// Blocks until `token` is cancelled.
void WaitCancelled(std::stop_token token);

}  // namespace core
