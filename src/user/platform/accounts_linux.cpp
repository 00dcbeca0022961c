// Reading accounts: the ordinary account a name stands for, its entry and
// groups, and which groups make an administrator.
#include "core/account_name.h"
#include "core/env.h"
#include "core/os.h"
#include "user/platform/accounts_linux.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "user/platform/account_files_linux.h"
#include "user/platform/internal.h"
#include "user/platform/platform.h"
#include "user/user.h"
#include "utils/utils.h"

namespace user::platform {
namespace {

int64_t today() { return static_cast<int64_t>(std::time(nullptr)) / 86400; }

}  // namespace

const core::Error& ErrorNoSuchAccount() {
  static const core::Error err("unable to get data structure");
  return err;
}

core::Result<std::optional<uid_t>> ExactOrdinaryUid(const std::string& name) {
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  const auto it = (*files)->exact.find(name);
  if (it == (*files)->exact.end() || it->second->uid == 0) return std::optional<uid_t>();
  return std::optional<uid_t>(it->second->uid);
}

core::Result<std::optional<uid_t>> ordinaryUid(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  if (!*found || (*found)->uid == 0) return std::optional<uid_t>();
  return std::optional<uid_t>((*found)->uid);
}

core::Result<LocalUserInfo> userGetInfo(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrorNoSuchAccount());
  const PwEntry& p = **found;
  LocalUserInfo info;
  info.Name = p.name;
  const auto comma = p.gecos.find(',');
  info.FullName = p.gecos.substr(0, comma);
  info.GecosRest = comma == std::string::npos ? "" : p.gecos.substr(comma);
  info.HomeDir = p.dir;
  info.UID = p.uid;
  info.GID = p.gid;
  std::string password = p.passwd;
  long expire = -1;
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  if ((*files)->shadowError) return core::Fail(*(*files)->shadowError);
  if (auto it = (*files)->shadow.find(p.name); it != (*files)->shadow.end()) {
    password = it->second.password;
    expire = it->second.expire;
  }
  info.Locked = password.starts_with('!');
  info.Expired = expire >= 0 && expire <= today();
  return info;
}

core::Result<AccountEntry> readAccount(const std::string& username) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  return AccountEntry{info->Name, info->FullName, !info->Disabled()};
}

core::Result<bool> accountExists(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  return found->has_value();
}

core::Result<std::vector<std::string>> listAccounts() {
  auto files = accountFiles();
  if (!files) return core::Fail(core::Error("error fetching user entry", files.error()));
  std::vector<std::string> names;
  names.reserve((*files)->ordinary.size());
  for (const PwEntry* p : (*files)->ordinary) names.push_back(p->name);
  return names;
}

core::Result<bool> nameTaken(const std::string& name, const std::string& except) {
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  auto it = (*files)->allFolded.find(core::AccountNameKey(name));
  if (it == (*files)->allFolded.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const PwEntry* p) { return p->name != except; });
}

core::Result<bool> UserPlatform::IsNameTaken(const std::string& name) { return nameTaken(name, ""); }

core::Result<AccountAndGroups> accountAndGroups(const std::string& username) {
  auto found = findOrdinary(username);
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrorNoSuchAccount());
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  if ((*files)->groupError) return core::Fail(*(*files)->groupError);
  return AccountAndGroups{std::move(**found), std::move(*files)};
}

core::Result<std::vector<std::string>> getUserBelongGroupnames(const std::string& username) {
  auto found = accountAndGroups(username);
  if (!found) return core::Fail(core::Error("error fetching user entry", found.error()));
  std::vector<std::string> names;
  for (const auto& g : found->files->groups) {
    const bool listed = std::find(g.members.begin(), g.members.end(), found->account.name) != g.members.end();
    if (g.gid == found->account.gid || listed) names.push_back(g.name);
  }
  return names;
}

core::Result<bool> isPrimaryGroup(const std::string& username, const std::string& groupname) {
  auto found = accountAndGroups(username);
  if (!found) return core::Fail(core::Wrapf("unable to process. {}", found.error()));
  for (const auto& g : found->files->groups) {
    if (g.name == groupname) return g.gid == found->account.gid;
  }
  return false;
}

core::Result<std::string> adminGroupName() {
  return core::EnvOr("PLENX_ADMIN_GROUP", "sudo");
}

core::Result<std::vector<std::string>> adminEquivalentGroups() {
  std::vector<std::string> out{*adminGroupName()};
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  auto folder = utils::GetDataFolder();
  std::ifstream in(folder ? *folder + "/admin_groups.conf" : std::string());
  if (!in) {
    for (const char* g : {"sudo", "admin", "wheel", "adm", "docker", "lxd", "libvirt"}) add(g);
    return out;
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string w; words >> w;) add(std::move(w));
  }
  return out;
}

// Only groups the account is in: one missing here cannot be left.
core::Result<std::vector<std::string>> adminGroupsToLeave(const std::string& username) {
  auto belongs = getUserBelongGroupnames(username);
  if (!belongs) return core::Fail(belongs.error());
  std::vector<std::string> out;
  auto admin = adminEquivalentGroups();
  if (!admin) return core::Fail(admin.error());
  for (auto& g : *admin) {
    if (std::find(belongs->begin(), belongs->end(), g) != belongs->end()) out.push_back(std::move(g));
  }
  return out;
}

core::Result<std::string> usersGroupName() { return std::string("users"); }

core::Result<std::string> hostName() { return core::HostName(); }

}  // namespace user::platform
