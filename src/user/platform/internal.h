#pragma once
// Module-private: the name rules both platforms share, and the steps each
// platform implements (*_linux.cpp, *_windows.cpp). UserPlatform's
// operations (accounts.cpp) are written once over these steps, so the order
// of a multi-step change and its checks are the same everywhere.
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

inline bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// pattern with "%s" := user and "%d" := count ("%%" is a percent sign; no
// other directive is interpreted), shortened to kMaxNameBytes by cutting
// `user`, never inside a UTF-8 sequence. Count 0 gives `user`.
std::string getNameForRename(std::string_view pattern, std::string_view user, int count);

// Rejects names that a command line or an account file cannot carry safely:
// empty, a leading '-', ':', ',', '/', whitespace or control characters.
core::Status validateName(std::string_view name);

// --- Steps each platform implements ---------------------------------------
// `username` is matched as the platform matches names (on Linux as
// SameUsername does, preferring an exact match).

// What the shared operations read of an account.
struct AccountEntry {
  std::string Name;  // the account's own spelling
  std::string FullName;
  bool Enabled = true;
};
core::Result<AccountEntry> readAccount(const std::string& username);
// A missing account is false.
core::Result<bool> accountExists(const std::string& username);
// Names of the ordinary accounts.
core::Result<std::vector<std::string>> listAccounts();
// A new ordinary account with the password; nothing else set.
core::Status addAccount(const std::string& username, const std::string& password);
core::Status removeAccount(const std::string& username);
// One rename; ErrorRenameUserToExisting() when `to` is taken.
core::Status renameAccount(const std::string& from, const std::string& to);
core::Status setFullName(const std::string& username, const std::string& fullname);
core::Status setEnabled(const std::string& username, bool enabled);

// Names of the groups the account belongs to.
core::Result<std::vector<std::string>> getUserBelongGroupnames(const std::string& username);
// Whether `groupname` is the account's primary group, which it cannot leave.
core::Result<bool> isPrimaryGroup(const std::string& username, const std::string& groupname);
// The member "domain\username" (Linux ignores the domain) joins ("add") or
// leaves ("delete") the group; membership already as asked is success.
core::Status adjustGroupMembership(const std::string& domain, const std::string& username,
                                   const std::string& groupname, const std::string& action);
// The administrators' group, which a promotion joins (on Windows its local
// name, looked up from the well-known SID).
core::Result<std::string> adminGroupName();
// The groups whose membership makes an account an administrator.
core::Result<std::vector<std::string>> adminEquivalentGroups();
// Those of adminEquivalentGroups() a demotion of the account must leave.
core::Result<std::vector<std::string>> adminGroupsToLeave(const std::string& username);
// The ordinary users' group, which a demotion joins.
core::Result<std::string> usersGroupName();
core::Result<std::string> hostName();

// Ends the account's interactive sessions; success when there is none.
core::Status signOut(const std::string& username);

}  // namespace user::platform
