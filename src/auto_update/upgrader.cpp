// The offer worker: one upgrade at a time, off the conversation's handle
// worker; the latest offer wins.
#include "auto_update/auto_update.h"
#include "auto_update/auto_update_internal.h"

namespace auto_update {

Upgrader::Upgrader(std::stop_token service)
    : worker_([this](std::stop_token stop) { run(stop); }),
      onServiceStop_(std::move(service), [this] { worker_.request_stop(); }) {}

Upgrader::~Upgrader() {
  worker_.request_stop();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Upgrader::Offer(protocol::DeviceUpgrade message) {
  {
    std::lock_guard lock(mu_);
    next_ = std::move(message);
    current_.request_stop();
  }
  wake_.notify_all();
}

void Upgrader::run(std::stop_token stop) {
  for (;;) {
    protocol::DeviceUpgrade offer;
    std::stop_source mine;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [this] { return next_.has_value(); })) return;
      offer = std::move(*next_);
      next_.reset();
      current_ = mine;
    }
    // The service stop cancels the running offer as a newer offer does.
    std::stop_callback cancel(stop, [mine]() mutable { mine.request_stop(); });
    if (auto s = update(offer, LoadSettings(), mine.get_token()); !s)
      LOG_ERROR(Log(), "Failed to update, {}", s.error());
    else if (awaitInstaller(mine.get_token()))
      ReportLastUpgrade(mine.get_token());
  }
}

}  // namespace auto_update
