#include "core/cancel.h"

namespace core {

void WaitCancelled(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
}

DeadlineSource::DeadlineSource(std::stop_token parent, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  watcher_ = std::jthread([this, parent, deadline] {
    std::stop_callback forward(parent, [this] { source_.request_stop(); });
    std::stop_token mine = source_.get_token();
    std::unique_lock lock(mu_);
    // Ends on the deadline, on cancellation (ours or the parent's) or on destruction.
    cv_.wait_until(lock, mine, deadline, [&] { return done_; });
    if (!done_ && !mine.stop_requested()) {
      expired_ = true;
      lock.unlock();
      source_.request_stop();
    }
  });
}

DeadlineSource::~DeadlineSource() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

bool DeadlineSource::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

}  // namespace core
