// Account names to ids from the files of the accounts root, never through
// NSS (which could ask a remote directory for a local decision).
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/internal.h"

namespace crypto {
namespace {

std::string accountsFile(std::string_view rel) {
  const char* root = std::getenv("PLENX_ACCOUNTS_ROOT");
  std::string base = (root != nullptr && *root != '\0') ? root : "/";
  if (base.back() != '/') base += '/';
  return base + std::string(rel);
}

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

core::Result<std::optional<AccountId>> LookupAccount(const std::string& name, bool usersOnly) {
  const std::string passwdPath = accountsFile("etc/passwd");
  std::unique_ptr<FILE, FileClose> pf(std::fopen(passwdPath.c_str(), "re"));
  if (!pf) return core::Fail(core::SysError("open", passwdPath, errno));
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* res = nullptr;
  while (fgetpwent_r(pf.get(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    if (name == pw.pw_name) return AccountId{true, pw.pw_uid};
  }
  if (!usersOnly) {
    const std::string groupPath = accountsFile("etc/group");
    std::unique_ptr<FILE, FileClose> gf(std::fopen(groupPath.c_str(), "re"));
    if (gf) {
      group gr{};
      group* gres = nullptr;
      while (fgetgrent_r(gf.get(), &gr, buf.data(), buf.size(), &gres) == 0 && gres != nullptr) {
        if (name == gr.gr_name) return AccountId{false, gr.gr_gid};
      }
    }
  }
  return std::optional<AccountId>();
}

}  // namespace crypto
