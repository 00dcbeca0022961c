#pragma once
// Module-private steps of UserPlatform; the Linux seam is in *_linux.cpp,
// the Windows one in account_api_windows.h.
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logger/logger.h"

namespace user::platform {

logger::Logger& Log();

inline constexpr int kMaxNameBytes = 20;
// The longest full name written, cut at a UTF-8 character boundary.
inline constexpr size_t kMaxFullNameBytes = 256;

// pattern with "%s" := user and "%d" := count ("%%" is a percent sign; no
// other directive is interpreted), shortened to kMaxNameBytes by cutting
// `user`, never inside a UTF-8 sequence. Count 0 gives `user`.
std::string getNameForRename(std::string_view pattern, std::string_view user, int count);

// Rejects names that a command line or an account file cannot carry safely:
// empty, a leading '-', ':', ',', '/', whitespace or control characters.
core::Status validateName(std::string_view name);

#ifndef _WIN32
// The account as the agent reads it.
struct LocalUserInfo {
  std::string Name;      // the account's own spelling
  std::string FullName;  // first GECOS field
  std::string GecosRest; // the GECOS fields after the first, with their leading ','
  std::string HomeDir;
  uid_t UID = 0;
  gid_t GID = 0;
  bool Locked = false;   // password starts with '!'
  bool Expired = false;  // expiry day reached
};

// --- OS seam ---------------------------------------------------------------

// "unable to get data structure": no ordinary account matches.
const core::Error& ErrorNoSuchAccount();
// The ordinary account's own name, or none (account files only).
core::Result<std::optional<std::string>> resolveAccount(const std::string& username);
// ErrorNoSuchAccount() when no ordinary account matches.
core::Result<LocalUserInfo> userGetInfo(const std::string& username);
// Ordinary account names in file order.
core::Result<std::vector<std::string>> listAccounts();
// Whether any account, ordinary or not, other than `except` (exact name)
// holds `name`.
core::Result<bool> nameTaken(const std::string& name, const std::string& except);
// Names of the groups the account belongs to, its primary group included.
core::Result<std::vector<std::string>> getUserBelongGroupnames(const std::string& username);
// Whether `groupname` is the primary group of the account.
core::Result<bool> isPrimaryGroup(const std::string& username, const std::string& groupname);
// action "add" or "delete"; membership already as asked is success.
core::Status adjustGroupMembership(const std::string& domain, const std::string& username,
                                   const std::string& groupname, const std::string& action);
std::string adminGroupName();
// adminGroupName() and the groups of the data folder's admin_groups.conf
// (names separated by blanks, '#' starts a comment; without the file
// "sudo admin wheel adm docker lxd libvirt"), each once.
std::vector<std::string> adminEquivalentGroups();
std::string usersGroupName();
core::Result<std::string> hostName();

// Shadow-utils runs; `account` is the resolved account name. Failures carry
// the operation's wording with the tool's exit status and output.
core::Status addAccount(const std::string& username, const std::string& password);
core::Status deleteAccount(const std::string& account);
core::Status renameAccount(const std::string& account, const std::string& to);
core::Status setGecos(const std::string& account, const std::string& gecos);
core::Status setDisabled(const std::string& account, bool disabled);

// The uid of the ordinary account `username` names (as resolveAccount
// matches it); none without one.
core::Result<std::optional<uid_t>> ordinaryUid(const std::string& username);

// Ends every session of the account (logind TerminateUser where logind
// runs, else SIGHUP to the members of each live utmp session) and then
// every process the account runs, in a session or not: SIGTERM, up to
// signOutGrace() for them to end, then SIGKILL. Success once none is left.
core::Status signOut(const std::string& username);
// $PLENX_SIGNOUT_GRACE_MS, default 3 s; read at every sign-out.
std::chrono::milliseconds signOutGrace();
#endif

}  // namespace user::platform
