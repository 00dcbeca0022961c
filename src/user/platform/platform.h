#pragma once
// UserPlatform: the local-account operations. On Windows they are the
// network-management (NetUser*, NetLocalGroup*) and terminal-services (WTS)
// functions, reached through the table of account_api_windows.h; the rest
// of this comment is about Linux.
//
// On Linux accounts are read from
// the account files under $PLENX_ACCOUNTS_ROOT (default "/"), never through
// NSS; changes go through shadow-utils run with an argument vector. Only
// ordinary accounts (UID_MIN..UID_MAX of etc/login.defs) are seen or changed:
// a system account behaves as a missing one. Names are matched as
// SameUsername does, preferring an exact match.
//
// "Administrators" is the group named by $PLENX_ADMIN_GROUP (default "sudo"),
// "Users" the group "users". Membership of any administrator-equivalent group
// (the data folder's admin_groups.conf, default "sudo admin wheel adm docker
// lxd libvirt", plus the administrators' group) reads as "administrator", and
// lowering the privilege leaves every one of them that exists locally. An
// account is disabled when its password is locked and its expiry date has
// passed.
//
// A sign-out ends every session of the account through logind when it runs
// (TerminateUser), otherwise by SIGHUP to the members of each live
// USER_PROCESS entry of the utmp file ($PLENX_UTMP or the system one); then
// every process the account runs, in a session or not, gets SIGTERM and,
// after $PLENX_SIGNOUT_GRACE_MS (3 s), SIGKILL. It returns once none is left.
//
// The account files are read again only after they changed; every operation
// may run on any thread.
#ifndef _WIN32
#include <sys/types.h>
#else
// <windows.h> renames GetComputerName to GetComputerNameA; every file that
// sees this class must see the same name.
#include <windows.h>
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "user/user.h"

namespace user::platform {

class UserPlatform final : public UserInterface {
 public:
  core::Status CleanupUserSetting(const std::string& username) override;
  core::Status Create(const UserCtx& user, const std::string& password) override;
  core::Status ForceRename(const std::string& from, const std::string& to, const std::string& pattern,
                           int maxConflicts) override;
  core::Result<std::string> GetDisplayName(const std::string& username) override;
  core::Result<bool> GetEnabled(const std::string& username) override;
  core::Result<std::string> GetPrivilege(const std::string& username) override;
  core::Result<bool> IsExists(const std::string& username) override;
  core::Result<bool> IsUserInAdminGroup(const std::string& username) override;
#ifndef _WIN32
  // Any passwd entry, ordinary or not.
  core::Result<bool> IsNameTaken(const std::string& name) override;
#endif
  core::Result<std::vector<std::string>> List() override;
  // Success when the user has no session (never ErrorAlreadyLogout).
  core::Status Logout(const std::string& username) override;
  core::Status LogoutWithoutCheck(const std::string& username) override;
  core::Status Modify(const UserCtx& user) override;
  core::Status Remove(const UserCtx& user) override;
  core::Status Rename(const std::string& from, const std::string& to) override;
  core::Status SetDisplayName(const std::string& username, const std::string& fullname) override;
  core::Status SetEnabled(const std::string& username, bool enabled) override;
  core::Status SetPrivilege(const std::string& username, const std::string& privilege) override;

  // The host name.
  core::Result<std::string> GetComputerName();
  // Adds ("add") or removes ("delete") the account `serviceName` to or from
  // the administrators' group.
  core::Status AdjustServiceGroup(const std::string& serviceName, const std::string& action);
};

// The one instance of the process.
UserPlatform& Default();

#ifndef _WIN32
// The uid of the ordinary account (UID_MIN..UID_MAX, never 0) named exactly
// `name`, byte for byte; none without one. Read-only, any thread.
core::Result<std::optional<uid_t>> ExactOrdinaryUid(const std::string& name);
#else
// The SID text ("S-1-5-21-...") of the ordinary (normal) local account named
// exactly `name`, code unit for code unit; none without one. Any thread.
core::Result<std::optional<std::string>> ExactOrdinarySid(const std::string& name);
#endif

}  // namespace user::platform
