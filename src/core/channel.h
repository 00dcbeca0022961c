#pragma once
// A hand-over queue of capacity 0 (rendezvous: Send returns once a receiver
// has taken the value) or 1 (Send returns once the value is queued).
// Send and Receive end on a cancelled token, a time limit or Close. A wait
// that need not block costs one uncontended lock; waiters are woken after the
// lock is released, and a waiter spins briefly before it sleeps. A value or
// a freed slot wakes one waiter of the side that can use it, so many queued
// senders are not all woken for one slot; Close wakes them all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/error.h"
#include "core/spin.h"

namespace core {

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kForever = Clock::duration::max();

  explicit Channel(int capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ErrCanceled, ErrDeadline or ErrClosed when the value was not handed over.
  Status Send(T value, std::stop_token token = {}, Clock::duration limit = kForever) {
    std::unique_lock lock(mu_);
    const auto deadline = Deadline(limit);
    if (!WaitUntil(lock, room_, token, deadline, [&] { return closed_ || !slot_.has_value(); }))
      return Fail(Why(token));
    if (closed_) return Fail(ErrClosed());
    slot_.emplace(std::move(value));
    const uint64_t mine = ++put_;
    changed();
    if (capacity_ > 0) {
      lock.unlock();
      value_.notify_one();
      return {};
    }
    value_.notify_one();
    // Rendezvous: wait for a receiver to take exactly our value.
    if (WaitUntil(lock, taken_cv_, token, deadline, [&] { return taken_ >= mine || closed_; }) &&
        taken_ >= mine)
      return {};
    if (taken_ >= mine) return {};
    const Error why = closed_ ? ErrClosed() : Why(token);
    if (closed_) return Fail(why);
    slot_.reset();  // nobody took it: withdraw, and the room goes to the next sender
    --put_;
    changed();
    lock.unlock();
    room_.notify_one();
    return Fail(why);
  }

  // The next value, or ErrCanceled/ErrDeadline/ErrClosed.
  Result<T> Receive(std::stop_token token = {}, Clock::duration limit = kForever) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(lock, value_, token, Deadline(limit), [&] { return closed_ || slot_.has_value(); }))
      return Fail(Why(token));
    if (!slot_.has_value()) return Fail(ErrClosed());
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    changed();
    // Woken after the lock is free, so the sender does not wake into a wait
    // for it. The one slot has room for one sender: wake one, not all.
    lock.unlock();
    room_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();  // only the value's own sender waits there
    return value;
  }

  // Ends every pending and future Send and Receive with ErrClosed
  // (a value already queued in a capacity-1 channel is dropped).
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      slot_.reset();
      changed();
    }
    room_.notify_all();
    value_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  static std::optional<Clock::time_point> Deadline(Clock::duration limit) {
    if (limit == kForever) return std::nullopt;
    return Clock::now() + limit;
  }
  // Waits on `cv` under `lock` until `pred` holds (true), or the token is
  // cancelled or the deadline passes (false). Nothing is registered unless
  // it must block. A change wakes one waiter, and `pred` is asked before
  // the token and the time limit, so a woken waiter never lets its change go.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::stop_token& token,
                 std::optional<Clock::time_point> deadline, Pred pred) {
    bool spun = false;
    while (true) {
      if (pred()) return true;
      if (token.stop_requested() || (deadline && Clock::now() >= *deadline)) return false;
      if (!spun) {
        spun = true;
        const uint64_t seen = changes_.load(std::memory_order_relaxed);
        lock.unlock();
        SpinBriefly([&] { return changes_.load(std::memory_order_relaxed) != seen || token.stop_requested(); });
        lock.lock();
        continue;
      }
      // Registered and dropped without the lock: a cancel wakes us by taking
      // the lock first, so it cannot fall between our check and the wait.
      lock.unlock();
      {
        std::stop_callback wake(token, [this, &cv] {
          { std::lock_guard l(mu_); }
          cv.notify_all();
        });
        lock.lock();
        if (!pred() && !token.stop_requested()) {
          if (deadline) cv.wait_until(lock, *deadline);
          else cv.wait(lock);
        }
        lock.unlock();
      }
      lock.lock();
    }
  }
  // Under mu_: lets a spinning waiter see that it is worth taking the lock.
  void changed() { changes_.fetch_add(1, std::memory_order_relaxed); }
  static Error Why(const std::stop_token& token) {
    return token.stop_requested() ? ErrCanceled() : ErrDeadline();
  }

  const int capacity_;
  std::mutex mu_;
  std::condition_variable room_;     // senders waiting for the slot to empty
  std::condition_variable value_;    // receivers waiting for a value
  std::condition_variable taken_cv_;  // a rendezvous sender waiting for its value to go
  std::optional<T> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace core
