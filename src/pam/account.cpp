#include "pam/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pam {

namespace {

constexpr std::string_view kServiceAccount = "zezazezuvodezo";

struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};

// UID_MIN/UID_MAX of login.defs; the shadow-utils defaults otherwise.
UidRange ReadUidRange() {
  const char* root = ::secure_getenv("PLENX_ACCOUNTS_ROOT");
  std::string path = root != nullptr && *root != '\0' ? root : "/";
  if (path.back() != '/') path += '/';
  UidRange range;
  std::ifstream in(path + "etc/login.defs");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long value = 0;
    if (!(fields >> key) || key.starts_with('#')) continue;
    if (!(fields >> value)) continue;
    if (key == "UID_MIN") range.min = static_cast<uid_t>(value);
    if (key == "UID_MAX") range.max = static_cast<uid_t>(value);
  }
  return range;
}

}  // namespace

bool DirectoryMayManage(std::string_view user) {
  if (user.empty() || user == kServiceAccount || user.find('\0') != std::string_view::npos) return false;
  const std::string name(user);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // Some name services match without regard to case: only the exact name counts.
  if (found == nullptr || std::strcmp(found->pw_name, name.c_str()) != 0) return false;
  const UidRange range = ReadUidRange();
  return found->pw_uid != 0 && found->pw_uid >= range.min && found->pw_uid <= range.max;
}

}  // namespace pam
