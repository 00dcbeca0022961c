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

#include "core/env.h"
#include "utils/os.h"
#include "utils/utils.h"
#include "utils/utils_internal.h"

namespace utils {

namespace os {

int Open(const std::string& path, OpenFlags flag, mode_t perm) {
  int f = O_CLOEXEC;
  f |= Has(flag, kOpenWriteOnly) ? O_WRONLY : O_RDONLY;
  if (Has(flag, kOpenCreate)) f |= O_CREAT;
  if (Has(flag, kOpenTruncate)) f |= O_TRUNC;
  if (Has(flag, kOpenAppend)) f |= O_APPEND;
  if (Has(flag, kOpenExclusive)) f |= O_EXCL;
  return ::open(path.c_str(), f, perm);
}

int CreateNew(const std::string& path, mode_t perm) {
  // O_EXCL makes an existing name an error, so a clash of temporary names can't overwrite another
  // file.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
}

long Read(int fd, char* p, size_t n) { return ::read(fd, p, n); }
int Close(int fd) { return ::close(fd); }
int Sync(int fd) { return ::fsync(fd); }

size_t SizeHint(int fd) {
  struct stat st{};
  // A hint, not a promise: files under /proc, for example, report size 0 yet have content.
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
}

core::Status RandomBytes(unsigned char* p, size_t n, const std::string& forPath) {
  // getentropy refuses requests above 256 bytes.
  if (::getentropy(p, n) != 0) return core::Fail(core::SysError("getentropy", forPath, errno));
  return core::Ok();
}

size_t LastSeparator(const std::string& path) { return path.rfind('/'); }

// Its mode, its owner and its access list.
core::Status KeepAttributes(int fd, const std::string& filePath) {
  struct stat old{};
  // Follows links, so the attributes taken are those of the target. No file there yet means there
  // is nothing to keep.
  if (::stat(filePath.c_str(), &old) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::SysError("stat", filePath, errno));
  }
  struct stat now{};
  if (::fstat(fd, &now) != 0) return core::Fail(core::SysError("stat", filePath, errno));
  // Skipped when owner and group already match, so a rewrite of one's own file makes no needless
  // call.
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0)
    return core::Fail(core::SysError("chown", filePath, errno));
  // Comes after the change of owner, which can clear the set-user-ID and set-group-ID bits. Unlike
  // the mode given to open, this one is not reduced by the umask.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return core::Fail(core::SysError("chmod", filePath, errno));
  char acl[4096];
  const ssize_t n = ::getxattr(filePath.c_str(), "system.posix_acl_access", acl, sizeof acl);
  // Without an access list on the old file n is negative, and the mode set above stands alone.
  if (n > 0 && ::fsetxattr(fd, "system.posix_acl_access", acl, static_cast<size_t>(n), 0) != 0)
    return core::Fail(core::SysError("set access list", filePath, errno));
  return core::Ok();
}

// The rename reaches the disk with its folder.
core::Status Replace(const std::string& temp, const std::string& filePath) {
  // Within one file system the rename is atomic: readers see the old content or the new, never a
  // mix. Both paths must therefore be on the same one, or it fails.
  if (::rename(temp.c_str(), filePath.c_str()) != 0) return core::Fail(core::SysError("rename", filePath, errno));
  const size_t slash = filePath.rfind('/');
  // "status.json" syncs ".", "/status.json" syncs "/", and "/a/status.json" syncs "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : filePath.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", dir, errno));
  const int synced = ::fsync(fd);
  // Saved because close may change errno before the error is built.
  const int e = errno;
  ::close(fd);
  // The rename has already happened by now, so after this failure the path holds the new content,
  // though it may not survive a power loss.
  if (synced != 0) return core::Fail(core::SysError("sync", dir, e));
  return core::Ok();
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace os

core::Result<std::string> GetDataFolder(std::string_view subfolder) {
  std::string root = core::EnvOr("PROGRAMDATA", "/var/lib");
  std::string joined = root + "/Quorith/PlenxIdentityAgent";
  if (!subfolder.empty()) {
    joined += '/';
    joined.append(subfolder);
  }
  return internal::CleanPath(joined);
}

std::string HostPath(std::string_view absolute) {
  return internal::CleanPath(core::EnvOr("PLENX_HOST_ROOT", "/") + "/" + std::string(absolute));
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
  // Checks and lower-cases in one pass; the result is used only if all 32 characters were
  // hexadecimal digits.
  for (char& ch : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) ok = false;
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (!ok) return core::Fail(core::Errorf("{}: not a 32-digit hexadecimal machine id", path));
  // For example, 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace internal {

std::optional<std::string> ReadCustomPrefixValue() {
  const std::string path = HostPath("/etc/quorith/PlenxIdentityAgentCustom.conf");
  // Asked before reading so that a missing file, a normal state, is logged as information and
  // other failures as errors.
  if (::access(path.c_str(), R_OK) != 0) {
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

// The package creates the folder with its modes.
core::Result<std::vector<std::string>> SecureDataFolder(const std::string&) { return std::vector<std::string>{}; }

}  // namespace utils
