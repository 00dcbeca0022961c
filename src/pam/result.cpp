#include "pam/result.h"

#include <security/_pam_types.h>

#include <iterator>

namespace pam {

namespace {

// Pipe error codes of the sign-in service.
constexpr int kNone = 0;
constexpr int kAuthFail = 3;
constexpr int kNoPermission = 5;
constexpr int kConnectionError = 6;
constexpr int kUserStatusUnknown = 7;
constexpr int kUserPwdExpired = 11;
constexpr int kSignInBusy = 12;

// Codes 7..11, in order.
constexpr Mapping kStatus[] = {
    {PAM_PERM_DENIED, "account status unknown to the directory: ask your administrator",
     "unknown account status"},
    {PAM_PERM_DENIED, "account disabled in the directory", "account disabled"},
    {PAM_PERM_DENIED, "account not activated yet in the directory", "account staged"},
    {PAM_PERM_DENIED, "password not set yet: finish setting it in the directory", "password pending"},
    {PAM_PERM_DENIED, "password expired: change it in the directory", "password expired"},
};

}  // namespace

Mapping MapOutcome(Outcome o) {
  switch (o.kind) {
    case Outcome::Kind::kUnreachable:
      return {PAM_AUTHINFO_UNAVAIL, {}, "agent unreachable"};
    case Outcome::Kind::kTimedOut:
      return {PAM_AUTHINFO_UNAVAIL, {}, "timed out"};
    case Outcome::Kind::kBroken:
      return {PAM_SYSTEM_ERR, {}, "unexpected answer"};
    case Outcome::Kind::kAnswered:
      break;
  }
  switch (o.code) {
    case kNone:
      return {PAM_SUCCESS, {}, "signed in"};
    case kAuthFail:
      return {PAM_AUTH_ERR, {}, "wrong password"};
    case kNoPermission:
      return {PAM_USER_UNKNOWN, {}, "user refused or unknown to the directory"};
    case kConnectionError:
      return {PAM_AUTHINFO_UNAVAIL, {}, "directory unreachable and no stored record"};
    // The agent refused to run one more attempt at once for this account: a
    // refusal, so that a guess cannot go on to the next module meanwhile.
    case kSignInBusy:
      return {PAM_AUTH_ERR, "too many sign-ins for this account at once: try again in a moment", "sign-in busy"};
    default:
      break;
  }
  if (o.code >= kUserStatusUnknown && o.code <= kUserPwdExpired) return kStatus[o.code - kUserStatusUnknown];
  return {PAM_SYSTEM_ERR, {}, "agent error"};
}

Mapping MapAccountStatus(bool answered, bool managed, std::string_view status) {
  // Without an answer the other two arguments say nothing about the account, so this test comes
  // first.
  if (!answered) return {PAM_IGNORE, {}, "directory status unknown"};
  if (!managed) return {PAM_IGNORE, {}, "not a directory account"};
  if (status == "Active") return {PAM_SUCCESS, {}, "directory account active"};
  // The order must follow kStatus from its second entry: "Staged" is at index 1 here and takes
  // kStatus[2]. Reordering only one of the lists would give users the wrong refusal.
  constexpr std::string_view kWords[] = {"Disabled", "Staged", "PasswordPending", "PasswordExpired"};
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (status == kWords[i]) return kStatus[i + 1];
  // A managed account with an empty or unfamiliar status is refused, not ignored.
  return kStatus[0];
}

std::string_view EventFor(const Outcome& o) {
  if (o.kind != Outcome::Kind::kAnswered) return {};
  if (o.code == kNone) return "user_login_succeeded";
  // Codes 5 and 6 fall between the two conditions and yield no event.
  if (o.code == kAuthFail || (o.code >= kUserStatusUnknown && o.code <= kUserPwdExpired)) return "user_login_failed";
  return {};
}

}  // namespace pam
