#pragma once
// Local account names: the agent's own account, the names the directory may
// never take, and the one rule for "the same name". Names are compared by
// ASCII letter case only, never by Unicode folding: a directory record named
// "ſam" or "SAM" with a Kelvin sign must never reach the account "sam" by a
// fold some other component (the account files, getpwnam) does not make.
// Header-only so that the PAM module can use it without the agent's modules.
#include <string>
#include <string_view>

#include "core/text.h"

namespace core {

// The account the agent runs as and shares its files with.
inline constexpr std::string_view kServiceAccount = "zezazezuvodezo";
// The built-in guest account, never managed by the directory.
inline constexpr std::string_view kGuestAccount = "guest";

// Whether `a` and `b` name the same account: equal bytes once A-Z are
// lowered. Every other byte, including each byte of a multi-byte character,
// only matches itself.
constexpr bool SameAccountName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

// A key for hashing names: AccountNameKey(a) == AccountNameKey(b) exactly
// when SameAccountName(a, b).
inline std::string AccountNameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = AsciiLowerChar(c);
  return key;
}

// The names the directory never manages, whatever the local account behind
// them: the guest account and the service account.
constexpr bool IsReservedAccountName(std::string_view name) {
  return SameAccountName(name, kGuestAccount) || SameAccountName(name, kServiceAccount);
}

}  // namespace core
