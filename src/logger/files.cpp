// The logger's files: time stamps, the rotating log file, standard output
// standard error and the standard-error file, over the few calls of logger/os.h and core/os.h.
#include <cerrno>
#include <mutex>

#include "core/clock.h"
#include "core/os.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"
#include "logger/os.h"

namespace logger {
namespace internal {

namespace {

// The sign is taken off first so that the divisions work on a positive number: -12600 gives
// "-03:30", or "-0330" without the colon. Odd seconds are dropped.
std::string Offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

struct StderrState {
  std::mutex mu;
  int fd = -1;
};
// Allocated once and never freed, so the state can still be used while the process exits.
StderrState& Stderr() {
  static StderrState* s = new StderrState;
  return *s;
}

class ConsoleWriter final : public Sink {
 public:
  ConsoleWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  core::Result<size_t> Write(std::string_view p) override {
    std::lock_guard g(mu_);
    auto st = core::WriteAll(fd_, p, name_);
    if (!st) return core::Fail(st.error());
    return p.size();
  }

 private:
  const int fd_;
  const char* const name_;
  std::mutex mu_;
};

}  // namespace

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const core::LocalTime l = core::ToLocal(std::chrono::system_clock::to_time_t(t));
  std::string zone = l.gmtoff == 0 ? "Z" : Offset(l.gmtoff, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", l.tm.tm_year + 1900, l.tm.tm_mon + 1, l.tm.tm_mday,
                     l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, zone);
}

std::string LongLocalTime(std::chrono::system_clock::time_point t) {
  const core::LocalTime l = core::ToLocal(std::chrono::system_clock::to_time_t(t));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
               1000000000;
  if (nanos < 0) nanos += 1000000000;
  std::string frac;
  if (nanos != 0) {
    frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, frac, Offset(l.gmtoff, false), l.zone);
}

Sink& StdoutSink() {
  static ConsoleWriter* s = new ConsoleWriter(os::StdoutFd(), "stdout");
  return *s;
}

Sink& StderrSink() {
  static ConsoleWriter* s = new ConsoleWriter(os::StderrFd(), "stderr");
  return *s;
}

RotateLogWriter::~RotateLogWriter() {
  if (fd_ >= 0) os::Close(fd_);
}

core::Status RotateLogWriter::OpenLocked() {
  int fd = os::OpenAppend(path_, false);
  if (fd < 0) {
    // Saved at once, because writing to the standard-error file may change errno.
    int e = errno;
    (void)WriteStderrFile("Failed to open log at '" + path_ + "'");
    return core::Fail(core::SysError("open", path_, e));
  }
  fd_ = fd;
  // Appending to an existing file starts with its real size, so a file already too large is
  // rotated by the very write that opened it.
  return StatLocked();
}

core::Status RotateLogWriter::StatLocked() {
  if (!os::Size(fd_, &size_)) {
    int e = errno;
    (void)WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return core::Fail(core::SysError("stat", path_, e));
  }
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
    if (os::Close(fd) != 0) {
      int e = errno;
      (void)WriteStderrFile("Failed to close log at '" + path_ + "'");
      return core::Fail(core::SysError("close", path_, e));
    }
    // The oldest goes first, then each moves up by one.
    os::Remove(fmt::format("{}_{}", path_, KEEP_LOG_NUM));
    for (uint64_t i = KEEP_LOG_NUM - 1; i >= 1; --i) {
      os::Rename(fmt::format("{}_{}", path_, i), fmt::format("{}_{}", path_, i + 1));
    }
    os::Rename(path_, path_ + "_1");
    if (wroteHere_ && !keptStart_) {
      const std::string start = path_ + std::string(kStartSuffix);
      os::Remove(start);
      os::Link(path_ + "_1", start);
      keptStart_ = true;
    }
    wroteHere_ = false;
    if (auto st = OpenLocked(); !st) return core::Fail(st.error());
  }
  auto st = core::WriteAll(fd_, p, path_);
  size_ += static_cast<int64_t>(p.size());  // also when cut short: the next write checks the file
  if (!st) return core::Fail(st.error());
  wroteHere_ = true;
  return p.size();
}

void ResetStderrForTest() {
  auto& s = Stderr();
  std::lock_guard g(s.mu);
  if (s.fd >= 0) os::Close(s.fd);
  s.fd = -1;
}

}  // namespace internal

// The lock is taken twice, with a gap between, because WriteStderrFile takes the same
// non-recursive mutex for the "Init at" line. A second call closes the earlier file and replaces
// it.
core::Status InitStdErrFile(const std::string& path) {
  auto& s = internal::Stderr();
  {
    // Readable by others, never writable: any local user could otherwise
    // plant text in the file that the error report uploads.
    int fd = internal::os::OpenAppend(path, true);
    if (fd < 0) return core::Fail(core::SysError("open", path, errno));
    std::lock_guard g(s.mu);
    if (s.fd >= 0) internal::os::Close(s.fd);
    s.fd = fd;
  }
  (void)WriteStderrFile("\n\nInit at " + internal::LongLocalTime(core::SystemClock().Now()) + "\n");
  std::lock_guard g(s.mu);
  if (internal::os::RedirectStderr(s.fd) < 0) return core::Fail(core::SysError("dup2", path, errno));
  return core::Ok();
}

core::Status WriteStderrFile(std::string_view text) {
  auto& s = internal::Stderr();
  std::lock_guard g(s.mu);
  if (s.fd < 0) return core::Fail("standard-error file is not open");
  (void)core::WriteAll(s.fd, text, "stderr file");
  return core::WriteAll(s.fd, "\r\n", "stderr file");
}

}  // namespace logger
