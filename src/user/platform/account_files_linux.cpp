// Reading the account files: whole, parsed from memory, kept until one of
// them changes.
#include "core/account_name.h"
#include "core/env.h"
#include "user/platform/account_files_linux.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "user/platform/folder_watch_linux.h"
#include "user/platform/uid_range.h"
#include "user/user.h"

namespace user::platform {

std::string accountsRoot() {
  return core::EnvOr("PLENX_ACCOUNTS_ROOT", "/");
}

std::string rootPath(std::string_view rel) {
  std::string root = accountsRoot();
  if (root.back() != '/') root += '/';
  return root + std::string(rel);
}

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

core::Result<File> openFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return core::Fail(core::SysError("open", path, errno));
  return File(f);
}

// Reads every entry with `next` (an fgetXXent_r), growing the buffer when
// an entry does not fit. The file is parsed from memory: the parser seeks
// back and forth on every line, which costs two system calls per line on a
// real file, and a directory answer looks accounts up once per user.
template <typename Rec, typename Next, typename Take>
core::Status readEntries(const std::string& path, Next next, Take take) {
  std::string text;
  {
    auto file = openFile(path);
    if (!file) return core::Fail(file.error());
    char chunk[8192];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, file->get())) text.append(chunk, n);
    if (std::ferror(file->get())) return core::Fail(core::SysError("read", path, errno));
  }
  if (text.empty()) return core::Ok();
  File mem(::fmemopen(text.data(), text.size(), "r"));
  if (!mem) return core::Fail(core::SysError("fmemopen", path, errno));
  std::vector<char> buf(4096);
  for (;;) {
    Rec rec{};
    Rec* res = nullptr;
    const int rc = next(mem.get(), &rec, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && !res)) return core::Ok();
    if (rc != 0) return core::Fail(core::SysError("read", path, rc));
    take(*res);
  }
}

core::Result<std::vector<PwEntry>> readPasswd() {
  std::vector<PwEntry> out;
  auto st = readEntries<passwd>(rootPath("etc/passwd"), ::fgetpwent_r, [&](const passwd& p) {
    out.push_back({p.pw_name, p.pw_passwd ? p.pw_passwd : "", p.pw_gecos ? p.pw_gecos : "",
                   p.pw_dir ? p.pw_dir : "", p.pw_uid, p.pw_gid});
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<GrEntry>> readGroups() {
  std::vector<GrEntry> out;
  auto st = readEntries<group>(rootPath("etc/group"), ::fgetgrent_r, [&](const group& g) {
    GrEntry e{g.gr_name, g.gr_gid, {}};
    for (char** m = g.gr_mem; m && *m; ++m) e.members.emplace_back(*m);
    out.push_back(std::move(e));
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::shared_ptr<const AccountFiles>> readAccountFiles() {
  auto files = std::make_shared<AccountFiles>();
  auto all = readPasswd();
  if (!all) return core::Fail(all.error());
  files->all = std::move(*all);
  const UidRange range = ReadUidRange(rootPath("etc/login.defs"));
  for (const auto& p : files->all) {
    files->allFolded[core::AccountNameKey(p.name)].push_back(&p);
    if (p.uid < range.min || p.uid > range.max) continue;
    files->ordinary.push_back(&p);
    files->exact.try_emplace(p.name, &p);
    files->folded.try_emplace(core::AccountNameKey(p.name), &p);
  }
  auto st = readEntries<spwd>(rootPath("etc/shadow"), ::fgetspent_r, [&](const spwd& sp) {
    files->shadow.try_emplace(sp.sp_namp, ShadowEntry{sp.sp_pwdp ? sp.sp_pwdp : "", sp.sp_expire});
  });
  if (!st) files->shadowError = st.error();
  auto groups = readGroups();
  if (groups) {
    files->groups = std::move(*groups);
  } else {
    files->groupError = groups.error();
  }
  return std::shared_ptr<const AccountFiles>(std::move(files));
}

}  // namespace

// The account files, read again only after one of them changed: a directory
// answer looks accounts up several times per user. A snapshot read while a
// change is reported by another look is returned but not kept, since it may
// predate that change. Without a watch every look-up reads the files.
core::Result<std::shared_ptr<const AccountFiles>> accountFiles() {
  static std::mutex mu;
  static FolderWatch watch({"passwd", "login.defs", "shadow", "group"});  // guarded by mu
  static uint64_t changes = 0;                                           // guarded by mu
  static std::shared_ptr<const AccountFiles> cached;  // guarded by mu; none after a change
  const std::string etc = rootPath("etc");
  uint64_t readAt = 0;
  bool keep = false;
  {
    std::lock_guard l(mu);
    const FolderWatch::Seen seen = watch.Look(etc);
    if (seen == FolderWatch::Seen::Unchanged) {
      if (cached) return cached;
    } else {
      ++changes;
      cached.reset();
    }
    keep = seen != FolderWatch::Seen::Unwatched;
    readAt = changes;
  }
  auto files = readAccountFiles();
  if (!files) return core::Fail(files.error());
  std::lock_guard l(mu);
  if (keep && changes == readAt) cached = *files;
  return *files;
}

core::Result<std::optional<PwEntry>> findOrdinary(const std::string& username) {
  auto files = accountFiles();
  if (!files) return core::Fail(files.error());
  if (auto it = (*files)->exact.find(username); it != (*files)->exact.end())
    return std::optional<PwEntry>(*it->second);
  if (auto it = (*files)->folded.find(core::AccountNameKey(username)); it != (*files)->folded.end())
    return std::optional<PwEntry>(*it->second);
  return std::optional<PwEntry>();
}

}  // namespace user::platform
