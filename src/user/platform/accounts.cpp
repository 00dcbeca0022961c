// The account operations, the same on every platform: the order of the
// steps of a change, the collision handling of a rename and the checks
// around them. The steps themselves are the platform's (internal.h).
#include <algorithm>

#include "core/account_name.h"
#include "logger/logger.h"
#include "user/platform/internal.h"
#include "user/platform/platform.h"

namespace user::platform {

core::Status UserPlatform::CleanupUserSetting(const std::string&) { return core::Ok(); }

core::Status UserPlatform::Create(const UserCtx& user, const std::string& password) {
  LOG_INFO(Log(), "Add user '{}'", logger::Outside(user.Username));
  if (auto st = addAccount(user.Username, password); !st) return st;
  if (!user.DisplayName.empty()) {
    if (auto st = SetDisplayName(user.Username, user.DisplayName); !st) return st;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

core::Status UserPlatform::ForceRename(const std::string& from, const std::string& to,
                                       const std::string& pattern, int maxConflicts) {
  auto st = Rename(from, to);
  if (st || !core::Is(st.error(), ErrorRenameUserToExisting())) return st;
  for (int counter = 1; counter <= maxConflicts; ++counter) {
    const std::string candidate = getNameForRename(pattern, to, counter);
    auto moved = Rename(to, candidate);
    if (!moved) {
      if (core::Is(moved.error(), ErrorRenameUserToExisting())) continue;
      return moved;
    }
    LOG_INFO(Log(), "Conflict user '{}' is renamed to '{}'", logger::Outside(to), logger::Outside(candidate));
    return Rename(from, to);
  }
  return core::Fail(ErrorRenameUserToExisting());
}

core::Result<std::string> UserPlatform::GetDisplayName(const std::string& username) {
  auto entry = readAccount(username);
  if (!entry) return core::Fail(entry.error());
  return entry->FullName;
}

core::Result<bool> UserPlatform::GetEnabled(const std::string& username) {
  auto entry = readAccount(username);
  if (!entry) return core::Fail(entry.error());
  return entry->Enabled;
}

core::Result<std::string> UserPlatform::GetPrivilege(const std::string& username) {
  auto groups = getUserBelongGroupnames(username);
  if (!groups) return core::Fail(groups.error());
  auto admin = adminEquivalentGroups();
  if (!admin) return core::Fail(admin.error());
  for (const auto& g : *groups) {
    if (std::find(admin->begin(), admin->end(), g) != admin->end()) return std::string("administrator");
  }
  return std::string("general");
}

core::Result<bool> UserPlatform::IsExists(const std::string& username) { return accountExists(username); }

core::Result<bool> UserPlatform::IsUserInAdminGroup(const std::string& username) {
  auto privilege = GetPrivilege(username);
  if (!privilege) return core::Fail(privilege.error());
  return *privilege != "general";
}

core::Result<std::vector<std::string>> UserPlatform::List() { return listAccounts(); }

core::Status UserPlatform::Logout(const std::string& username) {
  LOG_INFO(Log(), "Logout user: '{}'", logger::Outside(username));
  return signOut(username);
}

core::Status UserPlatform::LogoutWithoutCheck(const std::string& username) { return Logout(username); }

core::Status UserPlatform::Modify(const UserCtx& user) {
  LOG_INFO(Log(), "Modify user '{}'", logger::Outside(user.Username));
  // Enabled state and privilege first: a failing full name must not keep a
  // disabled user enabled or a demoted one privileged.
  if (auto st = SetEnabled(user.Username, user.IsEnabled()); !st) return st;
  if (auto st = SetPrivilege(user.Username, user.Privilege); !st) return st;
  return SetDisplayName(user.Username, user.DisplayName);
}

core::Status UserPlatform::Remove(const UserCtx& user) {
  LOG_INFO(Log(), "Remove user '{}'", logger::Outside(user.Username));
  return removeAccount(user.Username);
}

core::Status UserPlatform::Rename(const std::string& from, const std::string& to) { return renameAccount(from, to); }

core::Status UserPlatform::SetDisplayName(const std::string& username, const std::string& fullname) {
  return setFullName(username, fullname);
}

core::Status UserPlatform::SetEnabled(const std::string& username, bool enabled) {
  return setEnabled(username, enabled);
}

// Leaving comes before joining: a failed leave must not leave the account in
// both groups.
core::Status UserPlatform::SetPrivilege(const std::string& username, const std::string& privilege) {
  auto computer = GetComputerName();
  if (!computer) return core::Fail(core::Wrapf("Unable to get computer name ({})", computer.error()));
  auto users = usersGroupName();
  if (!users) return core::Fail(users.error());
  if (privilege == "administrator") {
    auto admin = adminGroupName();
    if (!admin) return core::Fail(admin.error());
    // A primary users' group grants nothing and cannot be left.
    auto primary = isPrimaryGroup(username, *users);
    if (!primary) return core::Fail(primary.error());
    if (!*primary) {
      if (auto st = adjustGroupMembership(*computer, username, *users, "delete"); !st) return st;
    }
    return adjustGroupMembership(*computer, username, *admin, "add");
  }
  // Every group that is an administrators' group by another name goes; a
  // primary one can only be left by an administrator's hand (the removal
  // fails).
  auto leave = adminGroupsToLeave(username);
  if (!leave) return core::Fail(leave.error());
  for (const auto& g : *leave) {
    if (auto st = adjustGroupMembership(*computer, username, g, "delete"); !st) return st;
  }
  return adjustGroupMembership(*computer, username, *users, "add");
}

core::Result<std::string> UserPlatform::GetComputerName() {
  auto name = hostName();
  if (!name) return core::Fail(core::Wrapf("unable to get computer name ({})", name.error()));
  return name;
}

core::Status UserPlatform::AdjustServiceGroup(const std::string& serviceName, const std::string& action) {
  auto admin = adminGroupName();
  if (!admin) return core::Fail(admin.error());
  return adjustGroupMembership("NT Service", serviceName, *admin, action);
}

}  // namespace user::platform
