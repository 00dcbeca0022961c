// What the data folder's guard does the same way on every platform, over
// the lock primitives of utils/os.h.
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/instance.h"
#include "utils/os.h"

namespace utils {
namespace {

// ".NAME.tmp-" and eight characters of [0-9a-z], as the rewrite names them.
bool isRewriteTemp(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2) return false;
  const std::string_view tail = name.substr(at + 5);
  if (tail.size() != 8) return false;
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) os::Close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Closing the file releases its lock.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) os::Close(fd_);
}

core::Result<InstanceLock> LockDataFolder(const std::string& folder) {
  os::CreateFolders(folder);
  const std::string path = folder + "/agent.lock";
  const int fd = os::OpenLockFile(path, true);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  InstanceLock lock(fd);  // closes fd on every way out
  auto taken = os::TryLockExclusive(fd, path);
  if (!taken) return core::Fail(taken.error());
  if (!*taken) {
    char buf[32] = {};
    const long n = os::ReadStart(fd, buf, sizeof buf - 1);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "unknown";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) pid.pop_back();
    return core::Fail(
        core::Errorf("another agent is running on the data folder '{}' (process {})", folder, pid));
  }
  if (!os::Rewrite(fd, std::to_string(os::ProcessId()) + "\n")) return core::Fail(core::SysError("write", path, errno));
  return lock;
}

bool IsDataFolderLocked(const std::string& folder) {
  const int fd = os::OpenLockFile(folder + "/agent.lock", false);
  if (fd < 0) return false;
  InstanceLock probe(fd);
  return os::LockedElsewhere(fd);
}

int RemoveStaleTempFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || !isRewriteTemp(it->path().filename().string())) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace utils
