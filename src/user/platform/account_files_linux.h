#pragma once
// The account files under $PLENX_ACCOUNTS_ROOT (default "/") as one
// snapshot, read with the C library's entry parsers, never through NSS.
// Linux only, module-private.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace user::platform {

std::string accountsRoot();
// `rel` under accountsRoot().
std::string rootPath(std::string_view rel);

struct PwEntry {
  std::string name, passwd, gecos, dir;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct GrEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

struct ShadowEntry {
  std::string password;
  long expire = -1;
};

// Every passwd entry, the ordinary ones (UID_MIN..UID_MAX of login.defs)
// indexed by name and by folded name, shadow by name, and the groups.
struct AccountFiles {
  std::vector<PwEntry> all;
  std::vector<const PwEntry*> ordinary;  // file order
  std::unordered_map<std::string, const PwEntry*> exact;
  std::unordered_map<std::string, const PwEntry*> folded;  // the first of each core::AccountNameKey
  std::unordered_map<std::string, std::vector<const PwEntry*>> allFolded;
  std::unordered_map<std::string, ShadowEntry> shadow;
  std::vector<GrEntry> groups;
  // Why shadow or group could not be read; only the look-ups that need
  // them fail.
  std::optional<core::Error> shadowError, groupError;
};

// The current snapshot, read again only after one of the files changed.
// Any thread.
core::Result<std::shared_ptr<const AccountFiles>> accountFiles();

// The ordinary account `username` names: the exact spelling first, else the
// first that matches without letter case.
core::Result<std::optional<PwEntry>> findOrdinary(const std::string& username);

}  // namespace user::platform
