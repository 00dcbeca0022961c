// The module's logger and instance, and the name rules both platforms share.
#include "user/platform/platform.h"

#include "user/platform/internal.h"

namespace user::platform {

PLENX_COMPONENT_LOGGER(Log, "lib_user_platform")

UserPlatform& Default() {
  static UserPlatform instance;
  return instance;
}

namespace {

// A '%' before any other character, or at the end, is copied as it stands: "%s_%d" with "bob" and
// 2 gives "bob_2".
std::string expand(std::string_view pattern, std::string_view user, int count) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const char d = pattern[i + 1];
      if (d == 's' || d == 'd' || d == '%') {
        if (d == 's') out += user;
        if (d == 'd') out += std::to_string(count);
        if (d == '%') out += '%';
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace

std::string getNameForRename(std::string_view pattern, std::string_view user, int count) {
  if (count == 0) return std::string(user);
  std::string first = expand(pattern, user, count);
  if (first.size() <= kMaxNameBytes) return first;
  const size_t excess = first.size() - kMaxNameBytes;
  // With "%s_%d", count 10 and a 30-byte user, the name takes 33 bytes; under a limit of 32 the
  // excess is 1, so 29 bytes stay.
  size_t keep = user.size() > excess ? user.size() - excess : 0;
  // A cut inside a multi-byte character would leave an invalid name.
  while (keep > 0 && keep < user.size() && isUtf8Continuation(user[keep])) --keep;
  return expand(pattern, user.substr(0, keep), count);
}

core::Status validateName(std::string_view name) {
  bool bad = name.empty() || name.front() == '-';
  // Unsigned, so that bytes of multi-byte characters (0x80 and up) pass instead of comparing as
  // negative, below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == ':' || c == ',' || c == '/') bad = true;
  }
  if (bad) return core::Fail(core::Errorf("invalid user name {:?}", name));
  return core::Ok();
}

}  // namespace user::platform
