/*
 * Answers an administrator's question about one directory user by joining the stored record with
 * the state of the device. Handle collects the facts into a SignInFacts, JudgeSignIn turns them
 * into a verdict without reading anything else, and both go into one JSON answer. A user without a
 * record still gets a successful answer, with found false and the reason.
 */
#include <fmt/format.h>

#include "core/account_name.h"
#include "core/clock.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "ipc/handler/admin.h"
#include "ipc/handler/handler_internal.h"
#include "user/user.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"

namespace ipc::handler {
namespace {

struct UserInfoRequest {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(F("name", &UserInfoRequest::Name)); }
};

// The data folder's offline_days, read as the sign-in path reads it: anything
// but a whole number means no bound.
int64_t offlineDays() {
  auto text = utils::GetConfig("offline_days");
  if (!text) return 0;
  return utils::ParseConfigNumber(*text, utils::kMaxOfflineDays).value_or(0);
}

}  // namespace

// The first check that fails gives the reason, so the order matters: a missing record hides a
// device problem, and a device problem hides the user's own status. The age of the record counts
// only once everything else has passed and the cloud is not connected.
SignInVerdict JudgeSignIn(const SignInFacts& f) {
  if (!f.found) return {false, "no stored record of this user on this device"};
  if (f.deviceStatus != "approved") return {false, fmt::format("the device is not approved (device status '{}')", f.deviceStatus)};
  if (!f.masterKeyReady) return {false, "the agent holds no master key yet"};
  if (f.userStatus != "Active") return {false, fmt::format("the directory's status for this user is '{}'", f.userStatus)};
  if (!f.hasVerifier) return {false, "no password verifier is stored for this user"};
  if (f.connected) return {true, "the cloud is connected"};
  // Times are in seconds and the bound itself still passes: with now 1,000,000 and 3 days the
  // cutoff is 740,800, so a record confirmed at 740,800 may sign in and one at 740,799 may not.
  if (f.offlineDays > 0 && f.confirmedAt < f.now - f.offlineDays * 86400)
    return {false, fmt::format("the stored record is older than {} days and the cloud is not connected", f.offlineDays)};
  return {true, "from the stored record: the cloud is not connected"};
}

Response UserInfoHandler::Handle(std::string_view rawData) {
  auto req = core::json::Decode<UserInfoRequest>(rawData);
  if (!req || req->Name.empty()) return requestError();
  auto users = db::VerifierDb().ListUsers();
  if (!users) {
    LOG_ERROR(Log(), "user_info: listing the verifier store failed ({})", logger::Outside(users.error()));
    return setResponse({E_INTERNAL, "the verifier store cannot be read: " + users.error().Message()}, false, nullptr);
  }
  SignInFacts f;
  f.deviceStatus = utils::GetDeviceStatus();
  f.masterKeyReady = !crypto::MasterProtector().IsEmpty();
  f.connected = utils::GlobalWatcher().Get(utils::WebsocketConnected);
  f.offlineDays = offlineDays();
  f.now = core::NowUnix();
  Json out{{"name", req->Name}, {"found", false}};
  for (const auto& u : *users) {
    if (!core::SameAccountName(u.Username, req->Name)) continue;
    f.found = true;
    f.userStatus = u.UserStatus;
    // Verifier and salt are both required; one without the other counts as no verifier.
    f.hasVerifier = !u.SrpVerifier.empty() && !u.SrpSalt.empty();
    // If this lookup fails, confirmedAt stays 0, which the age check treats as a very old
    // confirmation when a bound is set.
    if (auto c = db::VerifierDb().ConfirmedAt(u.UserID); c) f.confirmedAt = *c;
    // A failed lookup becomes null in the answer, which keeps "unknown" apart from "no such
    // account".
    auto local = user::IsExists(u.Username);
    int64_t lastLogin = 0;
    if (auto r = db::RandomDb().GetUser(u.UserID, ""); r) lastLogin = r->LastLogin;
    // This replaces the whole object, so the keys common to both outcomes are added after the
    // loop.
    out = Json{{"name", req->Name},        {"found", true},
               {"user_id", u.UserID},      {"username", u.Username},
               {"display_name", u.DisplayName}, {"status", u.UserStatus},
               {"privilege", u.Privilege}, {"version", u.Version},
               {"local_account", local ? Json(*local) : Json(nullptr)},
               {"confirmed_at", f.confirmedAt}, {"last_login", lastLogin}};
    break;
  }
  const auto v = JudgeSignIn(f);
  out["may_sign_in"] = v.may;
  out["why"] = v.why;
  out["device_status"] = f.deviceStatus;
  out["connected"] = f.connected;
  return setResponse({}, true, std::move(out));
}

}  // namespace ipc::handler
