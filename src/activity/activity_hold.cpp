// Events the cache refused: kept in memory, in order, and written by one
// background writer as soon as the cache takes writes again.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "activity/activity_internal.h"

namespace activity {

namespace {

constexpr std::chrono::milliseconds kRetryEvery = std::chrono::seconds(1);
constexpr const char* kReadOnly = "store read-only";

class Hold {
 public:
  core::Result<Kept> Add(const db::ActivityCtx& ctx) {
    std::unique_lock lock(mu_);
    if (held_.empty()) {
      // The write runs outside the lock: a store held by another process
      // blocks it up to the busy limit, and other callers must not queue
      // behind that just to learn the hold is empty.
      lock.unlock();
      auto st = db::ActivityDb().InsertActivityCache(std::span<const db::ActivityCtx>(&ctx, 1));
      if (st) return Kept::Stored;
      LOG_ERROR(Log(), "InsertActivityCache: {}", logger::Outside(st.error()));
      lock.lock();
      lastError_ = st.error();
    }
    // Behind events already held: the cache keeps them in arrival order.
    if (held_.size() >= kHeldLimit) {
      LOG_ERROR(Log(), "activity not kept: {} events wait in memory already", held_.size());
      const std::string cause = lastError_ ? ShortCause(*lastError_) : "store write failed";
      return core::Fail(core::Errorf("{} (memory hold full)", cause));
    }
    held_.push_back(ctx);
    if (held_.size() == 1) LOG_WARN(Log(), "activity cache refuses writes: holding events in memory");
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
    cv_.notify_all();
    return Kept::Held;
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  void Stop() {
    std::jthread w;
    {
      std::lock_guard lock(mu_);
      w = std::move(writer_);
    }
    if (w.joinable()) {
      w.request_stop();
      w.join();
    }
    std::lock_guard lock(mu_);
    if (!held_.empty()) LOG_ERROR(Log(), "{} held activity events dropped unwritten", held_.size());
    held_.clear();
    lastError_.reset();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!cv_.wait(lock, stop, [&] { return !held_.empty(); })) break;
      std::vector<db::ActivityCtx> batch(held_.begin(), held_.end());
      lock.unlock();
      auto st = db::ActivityDb().InsertActivityCache(batch);
      lock.lock();
      if (st) {
        // Only what was taken: later arrivals stay behind it, in order.
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        LOG_INFO(Log(), "activity cache takes writes again: {} held events written", batch.size());
        lock.unlock();
        cacheUpdated().Set(true);
        lock.lock();
        continue;
      }
      lastError_ = st.error();
      const bool readOnly = ShortCause(st.error()) == kReadOnly;
      cv_.wait_for(lock, stop, kRetryEvery, [] { return false; });
      if (readOnly && !stop.stop_requested()) {
        // Opened while its folder was read-only, the connection stays
        // read-only after the folder is writable again.
        lock.unlock();
        if (auto re = db::ActivityDb().Reopen(); !re) LOG_WARN(Log(), "reopen activity db: {}", logger::Outside(re.error()));
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<db::ActivityCtx> held_;      // guarded by mu_
  std::optional<core::Error> lastError_;  // guarded by mu_: why the cache refused
  // Guarded by mu_; declared last, so that it ends before what it uses.
  std::jthread writer_;
};

Hold& hold() {
  static Hold h;
  return h;
}

}  // namespace

std::string ShortCause(const core::Error& err) {
  const std::string& text = err.Message();
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  // SQLite's own texts for its result codes.
  if (has("database or disk is full")) return "disk full";
  if (has("database is locked") || has("database is busy")) return "store locked by another process";
  if (has("readonly database") || has("read-only")) return kReadOnly;
  if (core::Is(err, db::ErrorNotInitialized())) return "store not open";
  return "store write failed";
}

core::Result<Kept> AddToCache(const db::ActivityCtx& ctx) {
  auto kept = hold().Add(ctx);
  cacheUpdated().Set(true);
  return kept;
}

size_t HeldCount() { return hold().Count(); }

void stopHoldForTest() { hold().Stop(); }

}  // namespace activity
