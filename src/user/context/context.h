#pragma once
// The user record: what the directory publishes about a user, what the
// verifier store keeps and what the sign-in path reads. A plain value,
// copied freely and never shared by reference.
#include <cstdint>
#include <string>

namespace user::context {

struct UserCtx {
  std::string UserID;       // directory identifier; key of the stores
  std::string Username;     // local account name (case-insensitive, see SameUsername)
  std::string DisplayName;  // account full name
  std::string HashType;     // opaque; secret in logs
  std::string HashMeta;     // opaque; secret in logs
  std::string SrpVerifier;  // secret in logs
  std::string SrpSalt;      // secret in logs
  std::string UserStatus;   // "Active", "Disabled", "Staged", "PasswordExpired", "PasswordPending", ...
  int64_t UID = 0;          // carried, not used for local accounts; 64-bit as the directory sends it
  int64_t GID = 0;          // carried, not used for local accounts
  std::string TOTPKey;      // carried; secret in logs
  std::string Privilege;    // "administrator", "general", ...
  int64_t Version = 0;      // 0: no record held

  // False exactly for the status word "Disabled" (case-sensitive).
  bool IsEnabled() const;

  bool operator==(const UserCtx&) const = default;
};

}  // namespace user::context
