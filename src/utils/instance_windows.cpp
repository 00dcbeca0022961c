// The data folder's lock on Windows: a byte-range lock far past the end of
// agent.lock, so the holder's process id at its start stays readable to
// the next agent that is refused.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/win32.h"
#include "utils/instance.h"

namespace utils {
namespace {

constexpr DWORD kLockOffsetHigh = 1;  // at 4 GiB, never part of the content

bool lockRange(int fd, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at) != 0;
}

void unlockRange(int fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), 0, 1, 0, &at);
}

int openLockFile(const std::string& path, int flags) {
  return ::_wopen(core::Widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Closing the handle releases its lock.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::_close(fd_);
}

core::Result<InstanceLock> LockDataFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(core::Widen(folder), ec);
  const std::string path = folder + "/agent.lock";
  const int fd = openLockFile(path, _O_RDWR | _O_CREAT);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  InstanceLock lock(fd);  // closes fd on every way out
  if (!lockRange(fd, LOCKFILE_EXCLUSIVE_LOCK)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return core::Fail(core::WinError("lock", path, err));
    char buf[32] = {};
    ::_lseeki64(fd, 0, SEEK_SET);
    const int n = ::_read(fd, buf, sizeof buf - 1);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "unknown";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) pid.pop_back();
    return core::Fail(
        core::Errorf("another agent is running on the data folder '{}' (process {})", folder, pid));
  }
  const std::string self = std::to_string(::_getpid()) + "\n";
  if (::_chsize_s(fd, 0) != 0 || ::_lseeki64(fd, 0, SEEK_SET) != 0 ||
      ::_write(fd, self.data(), static_cast<unsigned>(self.size())) != static_cast<int>(self.size()))
    return core::Fail(core::SysError("write", path, errno));
  return lock;
}

bool IsDataFolderLocked(const std::string& folder) {
  const int fd = openLockFile(folder + "/agent.lock", _O_RDONLY);
  if (fd < 0) return false;
  InstanceLock probe(fd);
  // A shared lock is refused only while the agent holds its exclusive one.
  if (lockRange(fd, 0)) {
    unlockRange(fd);
    return false;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION;
}

}  // namespace utils
