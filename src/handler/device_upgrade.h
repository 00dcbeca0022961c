#pragma once
#include <memory>

#include "auto_update/auto_update.h"
#include "websocket/message_route.h"

namespace handler {

// "deviceUpgrade": an offer of another agent build, handed to the upgrade
// worker, which downloads and installs it off the conversation's reading
// worker; Handle returns at once. Without an upgrader of the service's, one
// of its own (whose worker ends with the handler) serves.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceUpgrade(std::shared_ptr<auto_update::Upgrader> upgrader = nullptr)
      : upgrader_(upgrader ? std::move(upgrader) : std::make_shared<auto_update::Upgrader>(std::stop_token{})) {}
  void Handle(const core::json::Json& msgData) override;

 private:
  std::shared_ptr<auto_update::Upgrader> upgrader_;
};

}  // namespace handler
