#pragma once
#include "websocket/conversation.h"
#include "websocket/message_route.h"

namespace handler {

// "notifyDevice": "approve" and "remove" end the session so that the next
// one reads the device's new status; "fullsync" runs a full remote user
// synchronisation. Actions are compared exactly; others do nothing.
class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  explicit NotifyDevice(websocket::ConversationEngine& conv) : conv_(conv) {}
  void Handle(const core::json::Json& msgData) override;

 private:
  websocket::ConversationEngine& conv_;
};

}  // namespace handler
