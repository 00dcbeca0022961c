#pragma once
// Look-ups of one ordinary account in the account files, shared by the
// Linux steps (reading, shadow-utils runs, sign-outs). Linux only,
// module-private.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "user/platform/account_files_linux.h"

namespace user::platform {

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
  // How the agent disables an account (setEnabled): both at once.
  bool Disabled() const { return Locked && Expired; }
};

// "unable to get data structure": no ordinary account matches.
const core::Error& ErrorNoSuchAccount();
// ErrorNoSuchAccount() when no ordinary account matches.
core::Result<LocalUserInfo> userGetInfo(const std::string& username);
// Whether any account, ordinary or not, other than `except` (exact name)
// holds `name`.
core::Result<bool> nameTaken(const std::string& name, const std::string& except);
// The ordinary account `username` names, with the snapshot it was found in;
// ErrorNoSuchAccount() without one, or the group file's error when the
// groups could not be read.
struct AccountAndGroups {
  PwEntry account;
  std::shared_ptr<const AccountFiles> files;
};
core::Result<AccountAndGroups> accountAndGroups(const std::string& username);
// The uid of the ordinary account `username` names; none without one.
core::Result<std::optional<uid_t>> ordinaryUid(const std::string& username);

}  // namespace user::platform
