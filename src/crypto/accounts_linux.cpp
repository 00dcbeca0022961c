// Account names to ids from the files of the accounts root, never through
// NSS (which could ask a remote directory for a local decision).
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/env.h"
#include "crypto/internal.h"

namespace crypto {
namespace {

std::string accountsFile(std::string_view rel) {
  std::string base = core::EnvOr("PLENX_ACCOUNTS_ROOT", "/");
  if (base.back() != '/') base += '/';
  return base + std::string(rel);
}

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The first id that `match` gives for an entry; a line longer than the
// buffer grows it (the stream is put back at that line), up to 1 MiB.
template <typename Rec, typename Next, typename Match>
core::Result<std::optional<uint32_t>> findEntry(FILE* f, const std::string& path, Next next, Match match) {
  std::vector<char> buf(4096);
  while (true) {
    Rec rec{};
    Rec* res = nullptr;
    const int rc = next(f, &rec, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && res == nullptr)) return std::optional<uint32_t>();
    if (rc != 0) return core::Fail(core::SysError("read", path, rc));
    if (auto id = match(*res)) return id;
  }
}

}  // namespace

core::Result<std::optional<AccountId>> LookupAccount(const std::string& name, bool usersOnly) {
  const std::string passwdPath = accountsFile("etc/passwd");
  std::unique_ptr<FILE, FileClose> pf(std::fopen(passwdPath.c_str(), "re"));
  if (!pf) return core::Fail(core::SysError("open", passwdPath, errno));
  auto user = findEntry<passwd>(pf.get(), passwdPath, ::fgetpwent_r,
                                [&](const passwd& p) {
                                  return name == p.pw_name ? std::optional<uint32_t>(p.pw_uid) : std::nullopt;
                                });
  if (!user) return core::Fail(user.error());
  if (*user) return AccountId{true, **user};
  if (!usersOnly) {
    const std::string groupPath = accountsFile("etc/group");
    std::unique_ptr<FILE, FileClose> gf(std::fopen(groupPath.c_str(), "re"));
    if (gf) {
      auto grp = findEntry<group>(gf.get(), groupPath, ::fgetgrent_r,
                                  [&](const group& g) {
                                    return name == g.gr_name ? std::optional<uint32_t>(g.gr_gid) : std::nullopt;
                                  });
      if (!grp) return core::Fail(grp.error());
      if (*grp) return AccountId{false, **grp};
    }
  }
  return std::optional<AccountId>();
}

}  // namespace crypto
