// File system side of utils on Linux: data folder root, files, host files
// standing in for the machine registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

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
  if (flag & O_CREATE_) f |= O_CREAT;
  if (flag & O_TRUNC_) f |= O_TRUNC;
  if (flag & O_APPEND_) f |= O_APPEND;
  if (flag & 0x80) f |= O_EXCL;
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
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("read", filePath, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

core::Status WriteFile(const std::string& filePath, std::string_view content, int flag,
                       mode_t perm) {
  UniqueFd fd(::open(filePath.c_str(), ToOpenFlags(flag), perm));
  if (fd.Get() < 0) {
    const core::Error cause = core::SysError("open", filePath, errno);
    return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, cause));
  }
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const core::Error cause = core::SysError("write", filePath, errno);
      return core::Fail(core::Wrapf("Failed to write file '{}' ({})", filePath, cause));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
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
