#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// "command": decoded and accepted; nothing is run and nothing is answered.
class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
