#pragma once
// The local-account interface. Every other module reaches local accounts only
// through the forwarding functions below, which call the process-wide
// instance (the Linux implementation in user/platform unless a test binds
// another). Operations keep no state between calls and may run on several
// threads at once; account changes are serialised by the account files' own
// locks, call by call.
#include <string>
#include <string_view>
#include <vector>

#include "core/account_name.h"
#include "core/error.h"
#include "user/context/context.h"

namespace user {

using context::UserCtx;

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Removes per-user settings the agent left behind; may do nothing.
  virtual core::Status CleanupUserSetting(const std::string& username) = 0;
  // Creates an account for the record with the password, then sets its full
  // name and privilege.
  virtual core::Status Create(const UserCtx& user, const std::string& password) = 0;
  // Renames `from` to `to`; an account already holding `to` is first moved
  // to pattern(to, 1..maxConflicts).
  virtual core::Status ForceRename(const std::string& from, const std::string& to,
                                   const std::string& pattern, int maxConflicts) = 0;
  virtual core::Result<std::string> GetDisplayName(const std::string& username) = 0;
  virtual core::Result<bool> GetEnabled(const std::string& username) = 0;
  // "administrator" or "general".
  virtual core::Result<std::string> GetPrivilege(const std::string& username) = 0;
  // A missing account is false, not an error.
  virtual core::Result<bool> IsExists(const std::string& username) = 0;
  virtual core::Result<bool> IsUserInAdminGroup(const std::string& username) = 0;
  // Whether any account holds the name, also one the agent never manages
  // (a system account); letter case ignored. No rename may take such a name
  // unless its holder can be moved aside.
  virtual core::Result<bool> IsNameTaken(const std::string& name) { return IsExists(name); }
  // Names of the ordinary local accounts.
  virtual core::Result<std::vector<std::string>> List() = 0;
  // Ends the user's interactive session if there is one; may return
  // ErrorAlreadyLogout() when there was none.
  virtual core::Status Logout(const std::string& username) = 0;
  virtual core::Status LogoutWithoutCheck(const std::string& username) = 0;
  // Full name, privilege and enabled state brought in line with the record.
  virtual core::Status Modify(const UserCtx& user) = 0;
  virtual core::Status Remove(const UserCtx& user) = 0;
  // ErrorRenameUserToExisting() when `to` is taken.
  virtual core::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual core::Status SetDisplayName(const std::string& username, const std::string& fullname) = 0;
  virtual core::Status SetEnabled(const std::string& username, bool enabled) = 0;
  virtual core::Status SetPrivilege(const std::string& username, const std::string& privilege) = 0;
};

// "user already exists while rename"
const core::Error& ErrorRenameUserToExisting();
// "user is already logged-out"
const core::Error& ErrorAlreadyLogout();

// "no account implementation is bound"
const core::Error& ErrorNoInstance();

// The process-wide instance: the one bound, or one whose every operation
// fails with ErrorNoInstance().
UserInterface& instance();
// Binds the implementation the forwarding functions call; the process is
// assembled with the platform's (tests bind fakes). nullptr unbinds. The
// object must outlive every call made through the forwarding functions.
void SetInstance(UserInterface* ui);

// Forwarding functions: each calls the operation on instance() (all but SameUsername).
core::Result<bool> IsExists(const std::string& username);
core::Result<bool> GetEnabled(const std::string& username);
core::Result<std::vector<std::string>> List();
// Whether two names are the same account: core::SameAccountName, whatever
// the instance.
bool SameUsername(std::string_view a, std::string_view b);
core::Status CleanupUserSetting(const std::string& username);
core::Result<bool> IsUserInAdminGroup(const std::string& username);
core::Result<bool> IsNameTaken(const std::string& name);
core::Status SetEnabled(const std::string& username, bool enabled);
core::Status Modify(const UserCtx& user);
core::Status LogoutWithoutCheck(const std::string& username);
core::Status ForceRename(const std::string& from, const std::string& to, const std::string& pattern,
                         int maxConflicts);
core::Status Logout(const std::string& username);
core::Result<std::string> GetPrivilege(const std::string& username);
core::Status SetPrivilege(const std::string& username, const std::string& privilege);
core::Status SetDisplayName(const std::string& username, const std::string& fullname);

// Whether the directory may give `name` to a local account: lower-case
// letters, digits, '_' and '-', at most 32 bytes, starting with a letter or
// '_' (so never all digits). Other names are unsafe in account files and in
// rules keyed by name.
bool IsAcceptableAccountName(std::string_view name);

}  // namespace user
