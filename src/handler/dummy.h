#pragma once
#include "websocket/message_route.h"

namespace handler {

// Serves every channel the current session stage does not handle.
class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const core::json::Json& msgData) override;
};

}  // namespace handler
