// The helper's own reading of the account files: which names are ordinary
// accounts it may touch. Kept apart from the platform's reader on purpose:
// the rules must hold whatever the code that does the work believes.
#include <pwd.h>
#include <sys/stat.h>
#include <stdio.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/account_name.h"
#include "privhelper/rules.h"

namespace privhelper {
namespace {

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::string under(const std::string& root, std::string_view rel) {
  std::string base = root.empty() ? "/" : root;
  if (base.back() != '/') base += '/';
  return base + std::string(rel);
}

// What a file is and when it last changed: the same key, the same content
// (the account tools replace the files by rename, a new inode).
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> keyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec};
}

// The last reading of one file, taken again only once the file changed:
// every request checks against the account files, most of them unchanged.
template <typename T>
struct Cached {
  std::mutex mu;
  std::string path;
  std::optional<FileKey> key;
  T value{};
};

core::Result<std::vector<Account>> readAccounts(const std::string& path);

}  // namespace

core::Result<std::vector<Account>> ReadAccounts(const std::string& accountsRoot) {
  static Cached<std::vector<Account>> cache;
  const std::string path = under(accountsRoot, "etc/passwd");
  const auto key = keyOf(path);  // before the read: a change during it reads again next time
  std::lock_guard lock(cache.mu);
  if (key && cache.key == key && cache.path == path) return cache.value;
  auto read = readAccounts(path);
  if (!read) return read;
  cache.path = path;
  cache.key = key;
  cache.value = *read;
  return read;
}

namespace {
core::Result<std::vector<Account>> readAccounts(const std::string& path) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "re"));
  if (!f) return core::Fail(core::SysError("open", path, errno));
  std::vector<Account> out;
  passwd pw{};
  std::vector<char> buf(4096);
  passwd* got = nullptr;
  while (true) {
    const int rc = ::fgetpwent_r(f.get(), &pw, buf.data(), buf.size(), &got);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || !got) break;
    if (rc != 0) return core::Fail(core::SysError("read", path, rc));
    out.push_back({pw.pw_name, pw.pw_uid});
  }
  return out;
}
}  // namespace

Range ReadRange(const std::string& accountsRoot) {
  static Cached<Range> cache;
  const std::string path = under(accountsRoot, "etc/login.defs");
  const auto key = keyOf(path);
  std::lock_guard lock(cache.mu);
  if (key && cache.key == key && cache.path == path) return cache.value;
  Range range;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    unsigned long value = 0;
    if (!(fields >> key) || key.starts_with('#') || !(fields >> value)) continue;
    if (key == "UID_MIN") range.min = static_cast<uid_t>(value);
    if (key == "UID_MAX") range.max = static_cast<uid_t>(value);
  }
  cache.path = path;
  cache.key = key;
  cache.value = range;
  return range;
}

bool IsStrictName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == ':' || c == ',' || c == '/' || c == '\\') return false;
  }
  return true;
}

const Account* Find(const std::vector<Account>& accounts, std::string_view name) {
  for (const auto& a : accounts) {
    if (a.name == name) return &a;
  }
  for (const auto& a : accounts) {
    if (core::SameAccountName(a.name, name)) return &a;
  }
  return nullptr;
}

bool Taken(const std::vector<Account>& accounts, std::string_view name, std::string_view except) {
  for (const auto& a : accounts) {
    if (a.name != except && core::SameAccountName(a.name, name)) return true;
  }
  return false;
}

bool IsManaged(const Account& a, const Range& range) {
  return a.uid != 0 && a.uid >= range.min && a.uid <= range.max && !core::SameAccountName(a.name, core::kServiceAccount);
}

core::Result<std::string> ResolveManaged(const std::string& accountsRoot, std::string_view name) {
  if (!IsStrictName(name)) return core::Fail(core::Wrapf("{}: not an account name", ErrorRefused()));
  auto accounts = ReadAccounts(accountsRoot);
  if (!accounts) return core::Fail(accounts.error());
  const Account* a = Find(*accounts, name);
  if (!a) return core::Fail(core::Wrapf("{}: no account '{}'", ErrorRefused(), name));
  if (!IsManaged(*a, ReadRange(accountsRoot)))
    return core::Fail(core::Wrapf("{}: '{}' is not an ordinary account the directory manages", ErrorRefused(), name));
  return a->name;
}

}  // namespace privhelper
