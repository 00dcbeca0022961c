#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// "deviceUpgrade": an offer of a new agent version. This build decodes the
// offer and logs it; installing it is left to the upgrade module.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
