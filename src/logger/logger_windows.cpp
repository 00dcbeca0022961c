// File and descriptor work of the logger on Windows: the C runtime's
// descriptors (binary mode, not inherited), wide paths.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/clock.h"
#include "core/win32.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"

namespace logger {
namespace internal {

namespace {

struct Local {
  std::tm tm{};
  long gmtoff = 0;  // seconds east of UTC
};

Local LocalTm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  Local l;
  ::localtime_s(&l.tm, &secs);
  // The runtime has no tm_gmtoff: the local fields read as UTC, less the instant.
  std::tm copy = l.tm;
  l.gmtoff = static_cast<long>(::_mkgmtime(&copy) - secs);
  return l;
}

// The runtime's zone names (from TZ, else the system's zone), set by localtime_s.
std::string ZoneName(const std::tm& tm) {
  const char* name = _tzname[tm.tm_isdst > 0 ? 1 : 0];
  return name != nullptr ? name : "";
}

std::string Offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

int OpenAppend(const std::string& path, int mode) {
  return ::_wopen(core::Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, mode);
}

struct StderrState {
  std::mutex mu;
  int fd = -1;
};
StderrState& Stderr() {
  static StderrState* s = new StderrState;
  return *s;
}

class StdoutWriter final : public Sink {
 public:
  // Entries are written as they are: no LF to CR LF translation by the runtime.
  StdoutWriter() { ::_setmode(1, _O_BINARY); }
  core::Result<size_t> Write(std::string_view p) override {
    std::lock_guard g(mu_);
    auto st = WriteAll(1, p, "stdout");
    if (!st) return core::Fail(st.error());
    return p.size();
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const Local l = LocalTm(t);
  std::string zone = l.gmtoff == 0 ? "Z" : Offset(l.gmtoff, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, zone);
}

std::string LongLocalTime(std::chrono::system_clock::time_point t) {
  const Local l = LocalTm(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
               1000000000;
  if (nanos < 0) nanos += 1000000000;
  std::string frac;
  if (nanos != 0) {
    frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, frac, Offset(l.gmtoff, false),
                     ZoneName(l.tm));
}

core::Status WriteAll(int fd, std::string_view p, std::string_view what) {
  while (!p.empty()) {
    const unsigned chunk = p.size() > 1u << 30 ? 1u << 30 : static_cast<unsigned>(p.size());
    const int n = ::_write(fd, p.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("write", what, errno));
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

Sink& StdoutSink() {
  static StdoutWriter* s = new StdoutWriter;
  return *s;
}

RotateLogWriter::~RotateLogWriter() {
  if (fd_ >= 0) ::_close(fd_);
}

core::Status RotateLogWriter::OpenLocked() {
  int fd = OpenAppend(path_, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    int e = errno;
    (void)WriteStderrFile("Failed to open log at '" + path_ + "'");
    return core::Fail(core::SysError("open", path_, e));
  }
  fd_ = fd;
  return StatLocked();
}

core::Status RotateLogWriter::StatLocked() {
  struct _stat64 sb{};
  if (::_fstat64(fd_, &sb) != 0) {
    int e = errno;
    (void)WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return core::Fail(core::SysError("stat", path_, e));
  }
  size_ = sb.st_size;
  return core::Ok();
}

core::Result<size_t> RotateLogWriter::Write(std::string_view p) {
  std::lock_guard g(lock_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return core::Fail(st.error());
  }
  // Our own count says when the file has grown past the limit; the file
  // itself confirms it (it may have been cut short meanwhile).
  if (size_ > SINGLE_LOG_SIZE) {
    if (auto st = StatLocked(); !st) return core::Fail(st.error());
  }
  if (size_ > SINGLE_LOG_SIZE) {
    int fd = fd_;
    fd_ = -1;
    if (::_close(fd) != 0) {
      int e = errno;
      (void)WriteStderrFile("Failed to close log at '" + path_ + "'");
      return core::Fail(core::SysError("close", path_, e));
    }
    // Windows renames only onto a free name: the oldest goes first, then
    // each moves up by one, as on Linux.
    auto wide = [&](uint64_t i) { return core::Widen(i == 0 ? path_ : fmt::format("{}_{}", path_, i)); };
    ::DeleteFileW(wide(KEEP_LOG_NUM).c_str());
    for (uint64_t i = KEEP_LOG_NUM - 1; i >= 1; --i) {
      ::MoveFileExW(wide(i).c_str(), wide(i + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    ::MoveFileExW(wide(0).c_str(), wide(1).c_str(), MOVEFILE_REPLACE_EXISTING);
    if (auto st = OpenLocked(); !st) return core::Fail(st.error());
  }
  auto st = WriteAll(fd_, p, path_);
  size_ += static_cast<int64_t>(p.size());  // also when cut short: the next write checks the file
  if (!st) return core::Fail(st.error());
  return p.size();
}

// Windows has no journal stream to attach to (AttachJournal says so).
void JournalWrite(Level, std::string_view, std::string_view) {}
void DetachJournalForTest() {}

void ResetStderrForTest() {
  auto& s = Stderr();
  std::lock_guard g(s.mu);
  if (s.fd >= 0) ::_close(s.fd);
  s.fd = -1;
}

}  // namespace internal

bool AttachJournal() { return false; }

core::Status InitStdErrFile(const std::string& path) {
  auto& s = internal::Stderr();
  {
    int fd = internal::OpenAppend(path, _S_IREAD | _S_IWRITE);
    if (fd < 0) return core::Fail(core::SysError("open", path, errno));
    std::lock_guard g(s.mu);
    if (s.fd >= 0) ::_close(s.fd);
    s.fd = fd;
  }
  (void)WriteStderrFile("\n\nInit at " + internal::LongLocalTime(core::SystemClock().Now()) + "\n");
  std::lock_guard g(s.mu);
  if (::_dup2(s.fd, 2) < 0) return core::Fail(core::SysError("dup2", path, errno));
  // Code that writes to the Win32 standard-error handle lands there too.
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  return core::Ok();
}

core::Status WriteStderrFile(std::string_view text) {
  auto& s = internal::Stderr();
  std::lock_guard g(s.mu);
  if (s.fd < 0) return core::Fail("standard-error file is not open");
  (void)internal::WriteAll(s.fd, text, "stderr file");
  return internal::WriteAll(s.fd, "\r\n", "stderr file");
}

}  // namespace logger
