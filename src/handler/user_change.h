#pragma once
#include "websocket/conversation.h"
#include "websocket/message_route.h"

namespace handler {

// "userChangedEvent": asks the cloud service for the one user's record, by
// ID when the user is stored, else by name when a local account of that
// name exists (never for "guest").
class UserChange final : public websocket::MessageHandlerInterface {
 public:
  explicit UserChange(websocket::ConversationEngine& conv) : conv_(conv) {}
  void Handle(const core::json::Json& msgData) override;

 private:
  websocket::ConversationEngine& conv_;
};

// "groupChangedEvent": any group change leads to a full remote
// synchronisation.
class GroupChange final : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(websocket::ConversationEngine& conv) : conv_(conv) {}
  void Handle(const core::json::Json& msgData) override;

 private:
  websocket::ConversationEngine& conv_;
};

}  // namespace handler
