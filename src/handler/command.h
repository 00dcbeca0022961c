#pragma once
#include "websocket/message_route.h"

namespace handler {

// "command": decoded and accepted; nothing is run and nothing is answered.
class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const core::json::Json& msgData) override;
};

}  // namespace handler
