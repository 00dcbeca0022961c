// File system side of utils on Linux: data folder root, files, host files
// standing in for the machine registry.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/wipe.h"
#include "utils/utils.h"
#include "utils/utils_internal.h"

namespace utils {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int ToOpenFlags(int flag) {
  int f = O_CLOEXEC;
  switch (flag & 0x3) {
    case 0: f |= O_RDONLY; break;
    case 1: f |= O_WRONLY; break;
    default: f |= O_RDWR; break;
  }
  if (flag & kOpenCreate) f |= O_CREAT;
  if (flag & kOpenTruncate) f |= O_TRUNC;
  if (flag & kOpenAppend) f |= O_APPEND;
  if (flag & kOpenExclusive) f |= O_EXCL;
  return f;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

core::Result<std::string> GetDataFolder(std::string_view subfolder) {
  std::string root = EnvOr("PROGRAMDATA", "/var/lib");
  std::string joined = root + "/Quorith/PlenxIdentityAgent";
  if (!subfolder.empty()) {
    joined += '/';
    joined.append(subfolder);
  }
  return internal::CleanPath(joined);
}

std::string HostPath(std::string_view absolute) {
  return internal::CleanPath(EnvOr("PLENX_HOST_ROOT", "/") + "/" + std::string(absolute));
}

core::Result<std::string> ReadFileToBytes(const std::string& filePath) {
  UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return core::Fail(core::SysError("open", filePath, errno));
  // Files read here hold keys (k2, the master key for a seed): the bytes go
  // straight into the result, and a buffer outgrown is wiped before it is
  // freed, so no other copy stays behind on the stack or the heap.
  struct stat st{};
  const size_t hint = ::fstat(fd.Get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string out(hint + 1, '\0');
  size_t len = 0;
  while (true) {
    if (len == out.size()) {
      std::string bigger(out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), len);
      core::Wipe(out);
      out.swap(bigger);
    }
    ssize_t n = ::read(fd.Get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::Wipe(out);
      return core::Fail(core::SysError("read", filePath, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

namespace {

core::Status writeAll(int fd, std::string_view content, const std::string& filePath) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const core::Error cause = core::SysError("write", filePath, errno);
      return core::Fail(core::Wrapf("Failed to write file '{}' ({})", filePath, cause));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// A new name beside `filePath`, created exclusively with `perm` (the umask
// applies as it would to the file itself).
core::Result<std::pair<std::string, UniqueFd>> createTemp(const std::string& filePath, mode_t perm) {
  const size_t slash = filePath.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : filePath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[8];
    if (::getentropy(rnd, sizeof rnd) != 0) return core::Fail(core::SysError("getentropy", filePath, errno));
    std::string name = dir + "." + base + ".tmp-";
    for (unsigned char c : rnd) name += kDigits[c % 36];
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.Get() >= 0) return std::pair{std::move(name), std::move(fd)};
    // Named after the file it stands for, as a plain open would report it.
    if (errno != EEXIST) return core::Fail(core::SysError("open", filePath, errno));
  }
  return core::Fail(core::SysError("open", filePath + " (temporary)", EEXIST));
}

// What a truncating open would have kept of an existing file: its mode, its
// owner and its access list.
core::Status keepAttributes(int fd, const std::string& filePath) {
  struct stat old{};
  if (::stat(filePath.c_str(), &old) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::SysError("stat", filePath, errno));
  }
  struct stat now{};
  if (::fstat(fd, &now) != 0) return core::Fail(core::SysError("stat", filePath, errno));
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0)
    return core::Fail(core::SysError("chown", filePath, errno));
  if (::fchmod(fd, old.st_mode & 07777) != 0) return core::Fail(core::SysError("chmod", filePath, errno));
  char acl[4096];
  const ssize_t n = ::getxattr(filePath.c_str(), "system.posix_acl_access", acl, sizeof acl);
  if (n > 0 && ::fsetxattr(fd, "system.posix_acl_access", acl, static_cast<size_t>(n), 0) != 0)
    return core::Fail(core::SysError("set access list", filePath, errno));
  return core::Ok();
}

core::Status syncFolderOf(const std::string& filePath) {
  const size_t slash = filePath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : filePath.substr(0, slash);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return core::Fail(core::SysError("open", dir, errno));
  if (::fsync(fd.Get()) != 0) return core::Fail(core::SysError("sync", dir, errno));
  return core::Ok();
}

// A whole rewrite never leaves a half-written file behind: the content goes
// to a new file in the same folder, reaches the disk, and is then renamed
// over the old one, so a crash at any point leaves the old or the new file.
core::Status replaceFile(const std::string& filePath, std::string_view content, mode_t perm) {
  auto temp = createTemp(filePath, perm);
  if (!temp) return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, temp.error()));
  auto& [name, fd] = *temp;
  core::Status st = writeAll(fd.Get(), content, filePath);
  if (st) st = keepAttributes(fd.Get(), filePath);
  if (st && ::fsync(fd.Get()) != 0) st = core::Fail(core::SysError("sync", filePath, errno));
  if (st && ::close(fd.Release()) != 0) st = core::Fail(core::SysError("close", filePath, errno));
  if (st && ::rename(name.c_str(), filePath.c_str()) != 0)
    st = core::Fail(core::SysError("rename", filePath, errno));
  if (!st) {
    ::unlink(name.c_str());
    return st;
  }
  return syncFolderOf(filePath);
}

}  // namespace

core::Status WriteFile(const std::string& filePath, std::string_view content, int flag,
                       mode_t perm) {
  if ((flag & (kOpenCreate | kOpenTruncate | kOpenAppend | kOpenExclusive)) == (kOpenCreate | kOpenTruncate))
    return replaceFile(filePath, content, perm);
  UniqueFd fd(::open(filePath.c_str(), ToOpenFlags(flag), perm));
  if (fd.Get() < 0) {
    const core::Error cause = core::SysError("open", filePath, errno);
    return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, cause));
  }
  if (auto st = writeAll(fd.Get(), content, filePath); !st) return st;
  if (::fsync(fd.Get()) != 0) return core::Fail(core::SysError("sync", filePath, errno));
  if (::close(fd.Release()) != 0) return core::Fail(core::SysError("close", filePath, errno));
  return core::Ok();
}

bool IsFileExist(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0;
}

bool IsDirExist(const std::string& path) { return IsFileExist(path); }

core::Status SetFilePermForCredProvider(const std::string& filePath, mode_t perm) {
  if (::chmod(filePath.c_str(), perm) != 0) return core::Fail(core::SysError("chmod", filePath, errno));
  return core::Ok();
}

core::Result<std::string> GetMachineGuid() {
  const std::string path = HostPath("/etc/machine-id");
  auto content = ReadFileToBytes(path);
  if (!content) return core::Fail(content.error());
  std::string hex = *content;
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
  bool ok = hex.size() == 32;
  for (char& ch : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) ok = false;
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (!ok) return core::Fail(core::Errorf("{}: not a 32-digit hexadecimal machine id", path));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace internal {

std::optional<std::string> ReadCustomPrefixValue() {
  const std::string path = HostPath("/etc/quorith/PlenxIdentityAgentCustom.conf");
  UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (probe.Get() < 0) {
    if (errno == ENOENT) {
      LOG_INFO(Log(), "Registry PlenxIdentityAgentCustom does not exists");
    } else {
      LOG_ERROR(Log(), "reg.OpenKey failed, {}", core::SysError("open", path, errno));
    }
    return std::nullopt;
  }
  auto content = ReadFileToBytes(path);
  if (!content) {
    LOG_ERROR(Log(), "reg.GetStringValue failed, {}", content.error());
    return std::nullopt;
  }
  auto value = FindConfLine(*content, "CustomUUIDPrefix");
  if (!value) {
    LOG_INFO(Log(), "Key CustomUUIDPrefix does not exists");
    return std::nullopt;
  }
  return value;
}

}  // namespace internal
}  // namespace utils
