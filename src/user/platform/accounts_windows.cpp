// The account steps on Windows: local accounts and groups through the
// network-management functions, reached through Api() (account_api_windows.h);
// sign-outs are in session_windows.cpp.
#include "user/platform/account_api_windows.h"

#include <sddl.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/win32.h"
#include "user/platform/internal.h"
#include "user/platform/platform.h"

namespace user::platform {

const AccountApi& SystemAccountApi() {
  static const AccountApi api{
      ::NetUserAdd,       ::NetUserDel,      ::NetUserEnum,
      ::NetUserGetInfo,   ::NetUserSetInfo,  ::NetUserGetLocalGroups,
      ::NetLocalGroupAddMembers, ::NetLocalGroupDelMembers, ::NetApiBufferFree,
      ::WTSEnumerateSessionsW, ::WTSQuerySessionInformationW, ::WTSLogoffSession,
      ::WTSFreeMemory,    ::GetComputerNameExW, ::GetLastError, ::LookupAccountSidW};
  return api;
}

AccountApi& Api() {
  static AccountApi api = SystemAccountApi();
  return api;
}

namespace {

constexpr DWORD kNormalAccountFilter = 2;
constexpr size_t kMaxReturnedName = 4096;

// A buffer of the network-management functions, released on every way out.
struct NetBuffer {
  LPBYTE p = nullptr;
  NetBuffer() = default;
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() {
    if (p) Api().NetApiBufferFree(p);
  }
};

// UTF-16 for Windows; a name with a zero character would be cut short.
std::optional<std::wstring> utf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  return core::Widen(s);
}

std::string narrow(const wchar_t* s) {
  if (!s) return {};
  size_t n = 0;
  while (n < kMaxReturnedName && s[n]) ++n;
  return core::Narrow(std::wstring_view(s, n));
}

// A renamed account takes a name another account or a group holds: the
// documented answers of NetUserSetInfo level 0 on the local SAM.
bool isNameCollision(NET_API_STATUS st) {
  return st == NERR_UserExists || st == NERR_GroupExists || st == ERROR_ALREADY_EXISTS || st == ERROR_ALIAS_EXISTS;
}

struct LocalUserInfo {
  std::string Name, Comment, UserComment, FullName, Password;
  DWORD PasswordAge = 0, Privilege = 0;
  std::string HomeDir;
  DWORD Flags = 0;
  std::string ScriptPath;
};

core::Error netFailure(std::string_view op, std::string_view object, NET_API_STATUS st) {
  return core::Errorf("{} {}: {}", op, object, NetStatusText(st));
}

// One record of NetUserGetInfo; a failed status is the error, whatever
// the buffer holds.
core::Status getInfo(const std::wstring& name, const std::string& username, DWORD level, NetBuffer& buf) {
  const NET_API_STATUS st = Api().NetUserGetInfo(nullptr, name.c_str(), level, &buf.p);
  if (st != NERR_Success) return core::Fail(netFailure(fmt::format("NetUserGetInfo level {}", level), username, st));
  if (!buf.p) return core::Fail("unable to get data structure");
  return core::Ok();
}

core::Result<LocalUserInfo> userGetInfo(const std::string& username) {
  auto name = utf16(username);
  if (!name) return core::Fail("unable to encode username to UTF16");
  LocalUserInfo info;
  info.Name = username;
  {
    NetBuffer buf;
    if (auto st = getInfo(*name, username, 1, buf); !st) return core::Fail(st.error());
    const auto* u = reinterpret_cast<const USER_INFO_1*>(buf.p);
    info.Password = narrow(u->usri1_password);
    info.PasswordAge = u->usri1_password_age;
    info.Privilege = u->usri1_priv;
    info.HomeDir = narrow(u->usri1_home_dir);
    info.Comment = narrow(u->usri1_comment);
    info.Flags = u->usri1_flags;
    info.ScriptPath = narrow(u->usri1_script_path);
  }
  NetBuffer buf;
  if (auto st = getInfo(*name, username, 10, buf); !st) return core::Fail(st.error());
  const auto* u = reinterpret_cast<const USER_INFO_10*>(buf.p);
  info.UserComment = narrow(u->usri10_usr_comment);
  info.FullName = narrow(u->usri10_full_name);
  return info;
}

core::Status userSetFlags(const std::string& username, DWORD flags) {
  auto name = utf16(username);
  if (!name) return core::Fail("unable to encode username to UTF16");
  USER_INFO_1008 info{flags};
  const NET_API_STATUS st = Api().NetUserSetInfo(nullptr, name->c_str(), 1008, reinterpret_cast<LPBYTE>(&info), nullptr);
  if (st != NERR_Success) return core::Fail(core::Errorf("Unable to process. {}", NetStatusText(st)));
  return core::Ok();
}

core::Status userAddFlags(const std::string& username, DWORD flags) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  return userSetFlags(username, info->Flags | flags);
}

core::Status userDelFlags(const std::string& username, DWORD flags) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  return userSetFlags(username, info->Flags & ~flags);
}

}  // namespace

core::Result<std::vector<std::string>> getUserBelongGroupnames(const std::string& username) {
  auto name = utf16(username);
  if (!name) return core::Fail("unable to encode username to UTF16");
  NetBuffer buf;
  DWORD read = 0, total = 0;
  const NET_API_STATUS st = Api().NetUserGetLocalGroups(nullptr, name->c_str(), 0, LG_INCLUDE_INDIRECT, &buf.p,
                                                        MAX_PREFERRED_LENGTH, &read, &total);
  if (st != NERR_Success)
    return core::Fail(
        core::Errorf("error fetching user entry ({})", netFailure("NetUserGetLocalGroups", username, st)));
  std::vector<std::string> groups;
  if (!buf.p) return groups;
  const auto* g = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buf.p);
  for (DWORD i = 0; i < read; ++i) groups.push_back(narrow(g[i].lgrui0_name));
  return groups;
}

core::Status adjustGroupMembership(const std::string& domain, const std::string& username,
                                   const std::string& groupname, const std::string& action) {
  if (action != "add" && action != "delete") return core::Fail(core::Errorf("unknown action {}", action));
  auto member = utf16(domain + "\\" + username);
  if (!member) return core::Fail("Unable to encode username to UTF16");
  auto group = utf16(groupname);
  if (!group) return core::Fail("unable to encode group name to UTF16");
  LOCALGROUP_MEMBERS_INFO_3 entry{member->data()};
  auto* call = action == "add" ? Api().NetLocalGroupAddMembers : Api().NetLocalGroupDelMembers;
  const NET_API_STATUS st = call(nullptr, group->c_str(), 3, reinterpret_cast<LPBYTE>(&entry), 1);
  // Membership already as asked is success.
  if (st != NERR_Success && st != ERROR_MEMBER_NOT_IN_ALIAS && st != ERROR_MEMBER_IN_ALIAS) {
    return core::Fail(core::Errorf("unable to process. {}", NetStatusText(st)));
  }
  return core::Ok();
}

core::Result<AccountEntry> readAccount(const std::string& username) {
  auto info = userGetInfo(username);
  if (!info) return core::Fail(info.error());
  return AccountEntry{info->Name, info->FullName, (info->Flags & UF_ACCOUNTDISABLE) == 0};
}

core::Result<bool> accountExists(const std::string& username) {
  auto name = utf16(username);
  if (!name) return core::Fail("unable to encode username to UTF16");
  NetBuffer buf;
  const NET_API_STATUS st = Api().NetUserGetInfo(nullptr, name->c_str(), 1, &buf.p);
  if (st == NERR_Success) return true;
  if (st == NERR_UserNotFound) return false;
  return core::Fail(netFailure("NetUserGetInfo", username, st));
}

// Windows may hand the list out in parts (ERROR_MORE_DATA); the resume
// handle asks for the next one.
core::Result<std::vector<std::string>> listAccounts() {
  std::vector<std::string> names;
  DWORD resume = 0;
  for (;;) {
    NetBuffer buf;
    DWORD read = 0, total = 0;
    const NET_API_STATUS st =
        Api().NetUserEnum(nullptr, 1, kNormalAccountFilter, &buf.p, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (st != NERR_Success && st != ERROR_MORE_DATA)
      return core::Fail(core::Errorf("error fetching user entry ({})", netFailure("NetUserEnum", "", st)));
    if (!buf.p && read > 0) return core::Fail("null pointer while fetching entry");
    const auto* u = reinterpret_cast<const USER_INFO_1*>(buf.p);
    for (DWORD i = 0; i < read; ++i) names.push_back(narrow(u[i].usri1_name));
    if (st == NERR_Success) return names;
    // A part that brought nothing would never end the list.
    if (read == 0) return core::Fail("error fetching user entry (NetUserEnum: more data but no entry)");
  }
}

core::Status addAccount(const std::string& username, const std::string& password) {
  auto name = utf16(username);
  if (!name) return core::Fail(core::Errorf("Unable to encode username to UTF16: {}", username));
  auto pass = utf16(password);
  if (!pass) return core::Fail("Unable to encode password to UTF16: (hidden)");
  std::wstring comment = core::Widen("Quorith Plenx Identity Agent service account");
  USER_INFO_1 info{};
  info.usri1_name = name->data();
  info.usri1_password = pass->data();
  info.usri1_priv = USER_PRIV_USER;
  info.usri1_comment = comment.data();
  info.usri1_flags = UF_SCRIPT | UF_PASSWD_CANT_CHANGE | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;
  DWORD parmErr = 0;
  const NET_API_STATUS st = Api().NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), &parmErr);
  SecureZeroMemory(pass->data(), pass->size() * sizeof(wchar_t));
  if (st != NERR_Success)
    return core::Fail(core::Errorf("Unable to process: status={} error={}", NetStatusText(st), parmErr));
  return core::Ok();
}

core::Status removeAccount(const std::string& username) {
  auto name = utf16(username);
  if (!name) return core::Fail("Unable to encode username to UTF16");
  const NET_API_STATUS st = Api().NetUserDel(nullptr, name->c_str());
  if (st != NERR_Success) return core::Fail(core::Errorf("Unable to process. {}", NetStatusText(st)));
  return core::Ok();
}

// Windows itself refuses a name another account or a group holds.
core::Status renameAccount(const std::string& from, const std::string& to) {
  auto source = utf16(from);
  auto target = utf16(to);
  if (!source || !target) return core::Fail("Rename procNetUserSetInfo.Call failed, unable to encode username to UTF16");
  USER_INFO_0 info{target->data()};
  const NET_API_STATUS st = Api().NetUserSetInfo(nullptr, source->c_str(), 0, reinterpret_cast<LPBYTE>(&info), nullptr);
  if (isNameCollision(st)) return core::Fail(ErrorRenameUserToExisting());
  if (st != NERR_Success)
    return core::Fail(core::Errorf("Rename procNetUserSetInfo.Call failed, {}", NetStatusText(st)));
  return core::Ok();
}

core::Status setFullName(const std::string& username, const std::string& fullname) {
  auto name = utf16(username);
  auto full = utf16(fullname);
  if (!name || !full) return core::Fail("SetDisplayName procNetUserSetInfo.Call failed, unable to encode to UTF16");
  USER_INFO_1011 info{full->data()};
  const NET_API_STATUS st = Api().NetUserSetInfo(nullptr, name->c_str(), 1011, reinterpret_cast<LPBYTE>(&info), nullptr);
  if (st != NERR_Success)
    return core::Fail(core::Errorf("SetDisplayName procNetUserSetInfo.Call failed, {}", NetStatusText(st)));
  return core::Ok();
}

core::Status setEnabled(const std::string& username, bool enabled) {
  return enabled ? userDelFlags(username, UF_ACCOUNTDISABLE) : userAddFlags(username, UF_ACCOUNTDISABLE);
}

// Local groups have no primary member.
core::Result<bool> isPrimaryGroup(const std::string&, const std::string&) { return false; }

namespace {

// The local name of a built-in group: it is translated with the system's
// language ("Administratoren", "Utilisateurs"), its SID is not.
core::Result<std::string> builtinGroupName(WELL_KNOWN_SID_TYPE type, std::string_view what) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!::CreateWellKnownSid(type, nullptr, sid, &sidSize))
    return core::Fail(core::LastWinError("CreateWellKnownSid", what));
  std::wstring name(64, L'\0'), domain(64, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD nameSize = static_cast<DWORD>(name.size()), domainSize = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (Api().LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) {
      name.resize(nameSize);
      return core::Narrow(name);
    }
    const DWORD err = Api().GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || attempt > 0)
      return core::Fail(core::WinError("LookupAccountSidW", what, err));
    // The sizes asked for include the terminating zero.
    name.assign(std::max<DWORD>(nameSize, 1), L'\0');
    domain.assign(std::max<DWORD>(domainSize, 1), L'\0');
  }
  return core::Fail(core::WinError("LookupAccountSidW", what, ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace

core::Result<std::string> adminGroupName() { return builtinGroupName(WinBuiltinAdministratorsSid, "S-1-5-32-544"); }
core::Result<std::vector<std::string>> adminEquivalentGroups() {
  auto admin = adminGroupName();
  if (!admin) return core::Fail(admin.error());
  return std::vector<std::string>{*admin};
}
// Windows takes the removal of a non-member as done (1377), so nothing is
// looked up first.
core::Result<std::vector<std::string>> adminGroupsToLeave(const std::string&) { return adminEquivalentGroups(); }
core::Result<std::string> usersGroupName() { return builtinGroupName(WinBuiltinUsersSid, "S-1-5-32-545"); }

core::Result<std::string> hostName() {
  std::wstring buf(64, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!Api().GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf.data(), &size)) {
    DWORD err = Api().GetLastError();
    if (err == ERROR_MORE_DATA && size > buf.size()) {
      buf.assign(size, L'\0');
      if (Api().GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf.data(), &size)) err = ERROR_SUCCESS;
      else err = Api().GetLastError();
    }
    if (err != ERROR_SUCCESS) return core::Fail(core::WinError("GetComputerNameExW", "", err));
  }
  buf.resize(size);
  return core::Narrow(buf);
}

core::Result<std::optional<std::string>> ExactOrdinarySid(const std::string& name) {
  auto wide = utf16(name);
  if (!wide || name.empty()) return std::optional<std::string>();
  NetBuffer buf;
  const NET_API_STATUS st = Api().NetUserGetInfo(nullptr, wide->c_str(), 23, &buf.p);
  if (st == NERR_UserNotFound) return std::optional<std::string>();
  if (st != NERR_Success) return core::Fail(netFailure("NetUserGetInfo", name, st));
  if (!buf.p) return core::Fail("unable to get data structure");
  const auto* u = reinterpret_cast<const USER_INFO_23*>(buf.p);
  // The lookup ignores case; a name that differs in any way is another
  // account's, as on Linux.
  if (narrow(u->usri23_name) != name || (u->usri23_flags & UF_NORMAL_ACCOUNT) == 0)
    return std::optional<std::string>();
  if (!u->usri23_user_sid || !::IsValidSid(u->usri23_user_sid))
    return core::Fail(core::Errorf("NetUserGetInfo {}: no valid SID", name));
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(u->usri23_user_sid, &text))
    return core::Fail(core::LastWinError("ConvertSidToStringSid", name));
  std::string sid = core::Narrow(text);
  ::LocalFree(text);
  return std::optional<std::string>(std::move(sid));
}

}  // namespace user::platform
