#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// "notifyDevice": "approve" and "remove" end the session so that the next
// one reads the device's new status; "fullsync" runs a full remote user
// synchronisation. Actions are compared exactly; others do nothing.
class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
