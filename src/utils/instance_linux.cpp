// The data folder's lock on Linux: flock on agent.lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "utils/os.h"

namespace utils::os {

void CreateFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

int OpenLockFile(const std::string& path, bool write) {
  if (!write) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// flock, not fcntl locks: those belong to the process and any close of the
// file anywhere in it would drop them.
core::Result<bool> TryLockExclusive(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return core::Fail(core::SysError("lock", path, errno));
}

// A shared lock is refused only while the agent holds its exclusive one.
bool LockedElsewhere(int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

long ReadStart(int fd, char* p, size_t n) { return ::pread(fd, p, n, 0); }

bool Rewrite(int fd, const std::string& bytes) {
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

long ProcessId() { return ::getpid(); }

}  // namespace utils::os
