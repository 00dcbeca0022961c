#pragma once
// Directory synchronisation: the "user" handler and the full comparison.
//
// User::Handle applies one answer of the cloud service (UserInfos): users
// listed as not found or forbidden leave both stores and their local account
// is signed out and disabled (never deleted); every returned record is
// stored (verifier store and random-key store) and a local account of the
// same name (letter case ignored) is renamed, signed out and modified as the
// record says, each change recorded as an activity event. At the end every
// waiting login request for a named user is completed. The answer's store
// writes go in one transaction per store, one savepoint per record, so a
// failing record fails alone.
//
// SyncUser drops stored users whose local account is gone, then either
// pushes the stored records onto the accounts (locally) or asks the cloud
// service for fresh records of every stored user and every unknown local
// account (whose answers come back to Handle). It may run on several threads
// at once and beside Handle.
#include "core/error.h"
#include "websocket/conversation.h"
#include "websocket/message_route.h"

namespace handler {

class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const core::json::Json& msgData) override;
};

core::Status SyncUser(websocket::ConversationEngine& conv, bool locally);

}  // namespace handler
