#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// "notifyDevice": "approve" and "remove" end the session so that the next
// one reads the device's new status. "fullsync" runs a full remote user
// synchronisation once that lands with the directory synchronisation; until
// then it is accepted like any other action and nothing happens.
class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
