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
#include <system_error>

#include "core/win32.h"
#include "utils/os.h"

namespace utils::os {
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

}  // namespace

void CreateFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(core::Widen(folder), ec);
}

int OpenLockFile(const std::string& path, bool write) {
  return ::_wopen(core::Widen(path).c_str(), (write ? _O_RDWR | _O_CREAT : _O_RDONLY) | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

core::Result<bool> TryLockExclusive(int fd, const std::string& path) {
  if (lockRange(fd, LOCKFILE_EXCLUSIVE_LOCK)) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return core::Fail(core::WinError("lock", path, err));
}

// A shared lock is refused only while the agent holds its exclusive one.
bool LockedElsewhere(int fd) {
  if (lockRange(fd, 0)) {
    unlockRange(fd);
    return false;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION;
}

long ReadStart(int fd, char* p, size_t n) {
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return -1;
  return ::_read(fd, p, static_cast<unsigned>(n));
}

bool Rewrite(int fd, const std::string& bytes) {
  return ::_chsize_s(fd, 0) == 0 && ::_lseeki64(fd, 0, SEEK_SET) == 0 &&
         ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
}

long ProcessId() { return ::_getpid(); }

}  // namespace utils::os
