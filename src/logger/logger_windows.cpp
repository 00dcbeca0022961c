// File and descriptor work of the logger on Windows: the C runtime's
// descriptors (binary mode, not inherited), wide paths.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "core/win32.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"
#include "logger/os.h"

namespace logger {
namespace internal {

namespace os {

int OpenAppend(const std::string& path, bool) {
  return ::_wopen(core::Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int Close(int fd) { return ::_close(fd); }

bool Size(int fd, int64_t* size) {
  struct _stat64 sb{};
  if (::_fstat64(fd, &sb) != 0) return false;
  *size = sb.st_size;
  return true;
}

void Remove(const std::string& path) { ::DeleteFileW(core::Widen(path).c_str()); }

// Windows renames onto an existing name only when told to.
void Rename(const std::string& from, const std::string& to) {
  ::MoveFileExW(core::Widen(from).c_str(), core::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

void Link(const std::string& existing, const std::string& name) {
  ::CreateHardLinkW(core::Widen(name).c_str(), core::Widen(existing).c_str(), nullptr);
}

int StdoutFd() {
  // Entries are written as they are: no LF to CR LF translation by the runtime.
  static const int fd = (::_setmode(1, _O_BINARY), 1);
  return fd;
}

int StderrFd() { return 2; }

int RedirectStderr(int fd) {
  if (::_dup2(fd, 2) < 0) return -1;
  // Code that writes to the Win32 standard-error handle lands there too.
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  return 0;
}

}  // namespace os

// Windows has no journal stream to attach to (AttachJournal says so).
void JournalWrite(Level, std::string_view, std::string_view) {}
void DetachJournalForTest() {}

}  // namespace internal

bool AttachJournal() { return false; }

}  // namespace logger
