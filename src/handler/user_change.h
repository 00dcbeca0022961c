#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// "userChangedEvent": asks the cloud service for the one user's record, by
// ID when the user is stored, else by name when a local account of that
// name exists (never for "guest").
class UserChange final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

// "groupChangedEvent": any group change leads to a full remote
// synchronisation.
class GroupChange final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
