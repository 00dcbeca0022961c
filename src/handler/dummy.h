#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// Serves every channel the current session stage does not handle.
class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
