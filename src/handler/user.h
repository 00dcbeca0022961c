#pragma once
// Directory synchronisation: the "user" handler and the full comparison.
//
// User::Handle applies one answer of the cloud service (UserInfos): users
// listed as not found or forbidden are signed out and disabled locally
// (never deleted), then leave both stores; every other returned record is
// stored (verifier store and random-key store) in one short transaction, and
// its local account (same name, letter case ignored) is brought in line by
// the account worker, one record at a time, each change recorded as an
// activity event. Waiting login requests are completed once the stores hold
// the answer.
//
// Names: a record may give a local account only a name of
// user::IsAcceptableAccountName, otherwise the record is refused (error log
// line and error event) and nothing changes. It may move an account holding
// the name aside only when the directory manages it; a name any other
// account holds (a system account's too) refuses the rename alone, before
// anyone is signed out, once per version of the record, and the rest of the
// record lands. A name differing in letter case only is no rename. Of
// several records with one ID in an answer, the first is applied.
//
// Order: a record's rows are committed before its account changes and keep
// the account's current name until its rename lands, so no crash point
// leaves rows naming an account that does not exist under that name except
// between the rename and the write that follows it; the next record of the
// user resolves that by its ID. An account change that fails asks the
// directory for the user again after 2 s, doubling up to 60 s, until it
// lands (a user who is busy, say, once the user's processes end); the rows
// go back to what they were when it failed before the record's sign-outs,
// and keep the record after them. A retried record of the same version
// signs nobody out again.
//
// SyncUser never deletes a stored user whose name has no local account: it
// asks the directory for the user by ID, and the answer either finds the
// renamed account or removes the rows. Then it either pushes the stored
// records onto the accounts (locally) or asks for fresh records of every
// stored user and every unknown local account (answered through Handle).
//
// Handle, SyncUser and the account worker share one lock.
#include <chrono>

#include "core/error.h"
#include "websocket/conversation.h"
#include "websocket/message_route.h"

namespace handler {

class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const core::json::Json& msgData) override;
  void Take(core::json::Json&& msgData) override;
};

core::Status SyncUser(websocket::ConversationEngine& conv, bool locally);

// Waits until every queued account change has been applied.
void WaitForAccountChanges();
// Test-only: waits for the queue, forgets retries and refusals and sets the
// first retry delay.
void ResetAccountChangesForTest(std::chrono::milliseconds firstRetry = std::chrono::seconds(2));

}  // namespace handler
