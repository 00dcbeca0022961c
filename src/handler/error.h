#pragma once
#include "websocket/conversation.h"
#include "websocket/message_route.h"

namespace handler {

// "error": code 3 (device removed) stores "removed", code 4 (device identity
// used by another device) stores "device_uuid_duplicated"; both then close
// the connection and run the quit manager, even when storing failed. Other
// codes are ignored.
class Error final : public websocket::MessageHandlerInterface {
 public:
  explicit Error(websocket::ConversationEngine& conv) : conv_(conv) {}
  void Handle(const core::json::Json& msgData) override;

 private:
  websocket::ConversationEngine& conv_;
};

}  // namespace handler
