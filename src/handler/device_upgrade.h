#pragma once
#include <stop_token>

#include "websocket/message_route.h"

namespace handler {

// "deviceUpgrade": an offer of another agent build, handed to the upgrade
// module. The handle worker waits for it (a download included); `stop` (the
// service's token) ends a download that is still running.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceUpgrade(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  void Handle(const core::json::Json& msgData) override;

 private:
  std::stop_token stop_;
};

}  // namespace handler
