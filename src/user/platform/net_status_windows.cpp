// The statuses the account functions document, named, so that a failure
// in the log says what Windows refused and why.
#include <lmerr.h>

#include <fmt/format.h>

#include "user/platform/account_api_windows.h"

namespace user::platform {
namespace {

struct Known {
  NET_API_STATUS status;
  const char* name;
  const char* meaning;
};

constexpr Known kKnown[] = {
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "the caller may not change local accounts (not an administrator)"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "a parameter is not valid"},
    {ERROR_INVALID_LEVEL, "ERROR_INVALID_LEVEL", "the information level is not supported"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS", "the name is taken"},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA", "more entries are available"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME", "the name is not valid"},
    {ERROR_NONE_MAPPED, "ERROR_NONE_MAPPED", "no account has that name or SID"},
    {ERROR_NO_SUCH_ALIAS, "ERROR_NO_SUCH_ALIAS", "the local group does not exist"},
    {ERROR_MEMBER_NOT_IN_ALIAS, "ERROR_MEMBER_NOT_IN_ALIAS", "the account is not a member of the local group"},
    {ERROR_MEMBER_IN_ALIAS, "ERROR_MEMBER_IN_ALIAS", "the account is already a member of the local group"},
    {ERROR_ALIAS_EXISTS, "ERROR_ALIAS_EXISTS", "a local group has that name"},
    {ERROR_NO_SUCH_MEMBER, "ERROR_NO_SUCH_MEMBER", "the member does not exist"},
    {ERROR_INVALID_MEMBER, "ERROR_INVALID_MEMBER", "the account cannot be a member (wrong account type)"},
    {NERR_InvalidComputer, "NERR_InvalidComputer", "the computer name is not valid"},
    {NERR_NotPrimary, "NERR_NotPrimary", "only the domain's primary controller may do this"},
    {NERR_BadUsername, "NERR_BadUsername", "the user name is not valid"},
    {NERR_BadPassword, "NERR_BadPassword", "the password is not valid"},
    {NERR_GroupNotFound, "NERR_GroupNotFound", "the group does not exist"},
    {NERR_UserNotFound, "NERR_UserNotFound", "the user name could not be found"},
    {NERR_GroupExists, "NERR_GroupExists", "a group has that name"},
    {NERR_UserExists, "NERR_UserExists", "an account has that name"},
    {NERR_SpeGroupOp, "NERR_SpeGroupOp", "not allowed on a special group"},
    {NERR_PasswordTooShort, "NERR_PasswordTooShort", "the password does not meet the password policy"},
    {NERR_LastAdmin, "NERR_LastAdmin", "the last administrator account cannot be changed so"},
};

}  // namespace

std::string NetStatusText(NET_API_STATUS st) {
  for (const auto& k : kKnown) {
    if (k.status == st) return fmt::format("{} ({}: {})", st, k.name, k.meaning);
  }
  return fmt::format("{} (status not known)", st);
}

}  // namespace user::platform
