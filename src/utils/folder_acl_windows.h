#pragma once
// The data folder's access list on Windows: what it must be, what a list
// grants beyond that, and the correction. Windows only.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace utils::acl {

inline constexpr char kSystem[] = "S-1-5-18";
inline constexpr char kAdministrators[] = "S-1-5-32-544";

// One access entry as a string SID, its access mask, its ACE type
// (ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE, ...) and its flags.
struct Entry {
  std::string sid;
  uint32_t mask = 0;
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
};

// A folder's protection as read: owner, whether its list stands alone
// (protected from the parent's), and the list; a missing list is `nullDacl`
// (everyone may do everything).
struct FolderList {
  std::string owner;
  bool isProtected = false;
  bool nullDacl = false;
  std::vector<Entry> entries;
};

// The data folder's list: full control for SYSTEM and the Administrators,
// handed down to every file and folder made in it, nothing from above.
// Users get nothing: the agent and its tools run as SYSTEM, and the account
// that reads the verifier store gets its own entries on `data` alone.
std::vector<Entry> DataFolderEntries();

// What `list` grants beyond the data folder's own list, one text per
// finding; empty when it grants nothing more. Deny entries never widen it.
std::vector<std::string> Wider(const FolderList& list);

core::Result<FolderList> FromDescriptor(PSECURITY_DESCRIPTOR sd);
core::Result<FolderList> Read(const std::string& path);

// Gives `path` the data folder's list, protected, with the Administrators as
// owner; inherited entries below it follow.
core::Status Apply(const std::string& path);

}  // namespace utils::acl
