#include "pam/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/account_name.h"
#include "user/platform/uid_range.h"

namespace pam {

namespace {

// UID_MIN/UID_MAX of login.defs under the accounts root (tests), else /.
user::platform::UidRange ReadUidRange() {
  const char* root = ::secure_getenv("PLENX_ACCOUNTS_ROOT");
  std::string path = root != nullptr && *root != '\0' ? root : "/";
  if (path.back() != '/') path += '/';
  return user::platform::ReadUidRange(path + "etc/login.defs");
}

}  // namespace

bool DirectoryMayManage(std::string_view user) {
  if (user.empty() || user.find('\0') != std::string_view::npos) return false;
  if (core::SameAccountName(user, core::kServiceAccount)) return false;
  const std::string name(user);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // Some name services match without regard to case: only the exact name counts.
  if (found == nullptr || std::strcmp(found->pw_name, name.c_str()) != 0) return false;
  const user::platform::UidRange range = ReadUidRange();
  return found->pw_uid != 0 && found->pw_uid >= range.min && found->pw_uid <= range.max;
}

}  // namespace pam
