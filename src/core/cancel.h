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

// A cancellation token that also ends after a time limit: the product's
// "context with time-out". The source is cancelled by a watcher thread that
// itself ends as soon as the parent is cancelled or this object dies.
class DeadlineSource {
 public:
  DeadlineSource(std::stop_token parent, std::chrono::steady_clock::duration limit);
  ~DeadlineSource();
  DeadlineSource(const DeadlineSource&) = delete;
  DeadlineSource& operator=(const DeadlineSource&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // True when the limit (not the parent) ended it.
  bool Expired() const;
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool expired_ = false;
  bool done_ = false;
  std::jthread watcher_;
};

}  // namespace core
