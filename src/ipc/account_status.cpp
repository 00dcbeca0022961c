// "check_account": the directory's status of a local account, for the PAM
// account phase (a user who comes in by SSH key never signs in here).
#include "core/account_name.h"
#include "db/db.h"
#include "ipc/ipc_internal.h"
#include "login_manager/login_manager.h"
#include "utils/flag_watcher.h"

namespace ipc {
namespace {

// Longest wait for the login manager's answer; running out of it is the one request error that
// lets the stored record stand in.
constexpr auto kRequestTimeout = std::chrono::seconds(5);

// The defaults are the "not managed" reply: answer({}) sends Managed false with an empty Status.
struct AccountStatusResult {
  bool Managed = false;
  std::string Status;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("managed", &AccountStatusResult::Managed), F("status", &AccountStatusResult::Status));
  }
};

Response answer(const AccountStatusResult& r) {
  Response resp;
  resp.SetData(true, core::json::ToJson(r));
  return resp;
}

Response failure(int code, std::string reason) {
  Response resp;
  resp.SetData(false, core::json::ToJson(ErrorResult{code, std::move(reason)}));
  return resp;
}

// The stored record of `name`, as the handshake reads it without the cloud.
core::Result<user::context::UserCtx> stored(const std::string& name) {
  // Two lookups: the first database turns the name into a user ID, and that ID keys the record in
  // the second. Either miss comes back as an error.
  auto row = db::RandomDb().GetUser("", name);
  if (!row) return core::Fail(row.error());
  return db::VerifierDb().GetByUserID(row->UserID);
}

}  // namespace

// Local checks come first, so the directory is asked only about accounts the peer may query.
// Success with Managed false means the account is not the directory's; a failure means no status
// could be established.
Response accountStatus(std::string_view data, const Peer& peer, std::stop_token stop) {
  auto req = core::json::Decode<GetRandomKeyRequest>(data);
  if (!req) return failure(E_INVALID_REQUEST, "request error");
  const std::string& name = req->Username;
  auto local = SignableAccount(name);
  if (!local) {
    LOG_WARN(Log(), "check_account: reading local accounts failed ({})", local.error());
    return failure(E_INTERNAL, "internal error");
  }
  // The outer result reports a failed lookup, the inner one an absent account, so this test must
  // precede the double dereference below.
  if (!*local || core::SameAccountName(name, core::kGuestAccount)) return answer({});
  if (!peer.system && **local != peer.id) return failure(E_AUTH_REQUIREDED, "action requires root");

  auto user = login_manager::LoginManager().Request(name, kRequestTimeout, stop);
  if (!user && core::Is(user.error(), login_manager::ErrorUserForbidden())) return answer({});
  // A timeout alone is not enough: the verifier database must also be flagged ready. Other errors
  // fall through to the failure below.
  if (!user && core::Is(user.error(), login_manager::ErrorRequestTimeout()) &&
      utils::GlobalWatcher().Get(utils::VerifierDbReady)) {
    user = stored(name);
    if (!user) return answer({});  // not stored: the directory never managed it
    if (auto why = StaleRecord(*user)) {
      LOG_INFO(Log(), "check_account: {} ({})", logger::Outside(name), *why);
      return failure(E_CONNECTION_ERROR, *why);
    }
  }
  if (!user) {
    LOG_INFO(Log(), "check_account: {} ({})", logger::Outside(name, 64), user.error());
    return failure(E_CONNECTION_ERROR, "request server failed");
  }
  // Covers both sources: a record under another account name must not lend its status to this one.
  if (!core::SameAccountName(user->Username, name)) return answer({});
  return answer({true, user->UserStatus});
}

}  // namespace ipc
