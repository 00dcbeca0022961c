/*
 * Turns the directory's change notices into outgoing questions; neither handler writes a notice's
 * content to a store or an account. A notice that fails to decode is logged and dropped before
 * anything is sent.
 */
#include "handler/user_change.h"

#include "core/account_name.h"
#include "db/db.h"
#include "handler/handler_internal.h"
#include "handler/user.h"
#include "protocol/protocol.h"
#include "user/user.h"

namespace handler {

void UserChange::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::UserChangeMessage>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "user change", Log(), "Fail to parse user change: {}",
                      logger::Outside(msg.error()));
    return;
  }
  protocol::GetUsers query;
  auto stored = db::VerifierDb().GetByUserID(msg->UserID);
  if (stored) {
    // The stored version goes out, not the notice's: with 2 stored and 9 announced, the query says
    // 2, so the directory can tell that the row is behind.
    query.Users.push_back({stored->UserID, stored->Version});
    query.IDType = std::string(protocol::kIDTypeID);
  } else if (core::Is(stored.error(), db::ErrorUserNotFound())) {
    // Checked only for an ID the store lacks; letter case doesn't matter, so "Guest" stops here
    // too.
    if (core::SameAccountName(msg->Username, core::kGuestAccount)) return;
    auto present = user::IsExists(msg->Username);
    if (!present) {
      LOG_ERROR(Log(), "user IsExists failed {}", logger::Outside(present.error()));
      return;
    }
    if (!*present) return;
    // No row means no version to report, hence 0.
    query.Users.push_back({msg->Username, 0});
    query.IDType = std::string(protocol::kIDTypeUsername);
  } else {
    LOG_ERROR(Log(), "GetByUserID failed {}", logger::Outside(stored.error()));
    return;
  }
  if (auto st = conv_.BufferResponse(protocol::kChannelUser, query); !st) {
    LOG_ERROR(Log(), "Failed to buffer response '{}'", logger::Outside(st.error()));
  }
}

void GroupChange::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::GroupChangeMessage>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "group change", Log(), "Fail to parse group change: {}",
                      logger::Outside(msg.error()));
    return;
  }
  // The decoded fields go unused: decoding only decides whether to synchronise, and false requests
  // the remote run.
  if (auto st = SyncUser(conv_, false); !st)
    LOG_ERROR(Log(), "Fail to do Sync, {}", logger::Outside(st.error()));
}

}  // namespace handler
