// The account operations on Linux, over the seam of platform_linux.cpp.
#include <algorithm>

#include "user/platform/internal.h"
#include "user/platform/platform.h"

namespace user::platform {
namespace {

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

core::Status UserPlatform::Create(const UserCtx& user, const std::string& password) {
  LOG_INFO(Log(), "Add user '{}'", user.Username);
  if (auto st = addAccount(user.Username, password); !st) return st;
  if (!user.DisplayName.empty()) {
    if (auto st = SetDisplayName(user.Username, user.DisplayName); !st) return st;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

core::Result<std::string> UserPlatform::GetDisplayName(const std::string& username) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  return info->FullName;
}

core::Result<bool> UserPlatform::GetEnabled(const std::string& username) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  return !(info->Locked && info->Expired);
}

core::Result<std::string> UserPlatform::GetPrivilege(const std::string& username) {
  auto groups = getUserBelongGroupnames(username);
  if (!groups) return core::Fail(groups.error());
  const auto admin = adminEquivalentGroups();
  for (const auto& g : *groups) {
    if (std::find(admin.begin(), admin.end(), g) != admin.end()) return std::string("administrator");
  }
  return std::string("general");
}

core::Result<bool> UserPlatform::IsExists(const std::string& username) {
  auto account = resolveAccount(username);
  if (!account) return core::Fail(account.error());
  return account->has_value();
}

core::Result<bool> UserPlatform::IsNameTaken(const std::string& name) { return nameTaken(name, ""); }

core::Result<std::vector<std::string>> UserPlatform::List() { return listAccounts(); }

core::Status UserPlatform::Logout(const std::string& username) {
  LOG_INFO(Log(), "Logout user: '{}'", username);
  return signOut(username);
}

core::Status UserPlatform::Modify(const UserCtx& user) {
  LOG_INFO(Log(), "Modify user '{}'", user.Username);
  // Enabled state and privilege first: a failing full name must not keep a
  // disabled user enabled or a demoted one privileged.
  if (auto st = SetEnabled(user.Username, user.IsEnabled()); !st) return st;
  if (auto st = SetPrivilege(user.Username, user.Privilege); !st) return st;
  return SetDisplayName(user.Username, user.DisplayName);
}

core::Status UserPlatform::Remove(const UserCtx& user) {
  LOG_INFO(Log(), "Remove user '{}'", user.Username);
  auto info = userGetInfo(user.Username);
  if (!info) return core::Fail(core::Wrapf("Unable to process. {}", info.error()));
  return deleteAccount(info->Name);
}

core::Status UserPlatform::Rename(const std::string& from, const std::string& to) {
  if (auto st = validateName(to); !st) {
    return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", st.error()));
  }
  auto info = userGetInfo(from);
  if (!info) return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", info.error()));
  // Account names compare without letter case, which the tools do not know.
  auto taken = nameTaken(to, info->Name);
  if (!taken) return core::Fail(core::Wrapf("Rename procNetUserSetInfo.Call failed, {}", taken.error()));
  if (*taken) return core::Fail(ErrorRenameUserToExisting());
  if (info->Name == to) return core::Ok();
  return renameAccount(info->Name, to);
}

namespace {

// The first GECOS field cannot hold its own separators or line breaks, and a
// name past kMaxFullNameBytes would only make usermod fail ("Argument list
// too long") and stop the rest of the record.
std::string gecosField(std::string_view fullname) {
  size_t keep = std::min(fullname.size(), kMaxFullNameBytes);
  while (keep > 0 && keep < fullname.size() && isUtf8Continuation(fullname[keep])) --keep;
  std::string out(fullname.substr(0, keep));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ':' || c == ',') c = ' ';
  }
  return out;
}

}  // namespace

core::Status UserPlatform::SetDisplayName(const std::string& username, const std::string& fullname) {
  auto info = userGetInfo(username);
  if (!info) {
    return core::Fail(core::Wrapf("SetDisplayName procNetUserSetInfo.Call failed, {}", info.error()));
  }
  const std::string field = gecosField(fullname);
  if (info->FullName == field) return core::Ok();
  return setGecos(info->Name, field + info->GecosRest);
}

core::Status UserPlatform::SetEnabled(const std::string& username, bool enabled) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  const bool disabled = info->Locked && info->Expired;
  if (disabled == !enabled) return core::Ok();
  return setDisabled(info->Name, !enabled);
}

core::Status UserPlatform::SetPrivilege(const std::string& username, const std::string& privilege) {
  auto computer = GetComputerName();
  if (!computer) return core::Fail(core::Wrapf("Unable to get computer name ({})", computer.error()));
  const std::string users = usersGroupName();
  if (privilege == "administrator") {
    // A primary "users" group grants nothing and cannot be left.
    auto primary = isPrimaryGroup(username, users);
    if (!primary) return core::Fail(primary.error());
    if (!*primary) {
      if (auto st = adjustGroupMembership(*computer, username, users, "delete"); !st) return st;
    }
    return adjustGroupMembership(*computer, username, adminGroupName(), "add");
  }
  // Every group that is root by another name goes; a primary one can only
  // be left by an administrator's hand (the removal fails).
  auto belongs = getUserBelongGroupnames(username);
  if (!belongs) return core::Fail(belongs.error());
  for (const auto& g : adminEquivalentGroups()) {
    if (std::find(belongs->begin(), belongs->end(), g) == belongs->end()) continue;
    if (auto st = adjustGroupMembership(*computer, username, g, "delete"); !st) return st;
  }
  return adjustGroupMembership(*computer, username, users, "add");
}

core::Result<std::string> UserPlatform::GetComputerName() {
  auto name = hostName();
  if (!name) return core::Fail(core::Wrapf("unable to get computer name ({})", name.error()));
  return name;
}

core::Status UserPlatform::AdjustServiceGroup(const std::string& serviceName, const std::string& action) {
  return adjustGroupMembership("NT Service", serviceName, adminGroupName(), action);
}

}  // namespace user::platform
