// File and descriptor work of the logger on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/clock.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"

namespace logger {
namespace internal {

namespace {

std::tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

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
StderrState& Stderr() {
  static StderrState* s = new StderrState;
  return *s;
}

class StdoutWriter final : public Sink {
 public:
  core::Result<size_t> Write(std::string_view p) override {
    std::lock_guard g(mu_);
    auto st = WriteAll(STDOUT_FILENO, p, "stdout");
    if (!st) return core::Fail(st.error());
    return p.size();
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  std::string zone = tm.tm_gmtoff == 0 ? "Z" : Offset(tm.tm_gmtoff, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

std::string LongLocalTime(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
               1000000000;
  if (nanos < 0) nanos += 1000000000;
  std::string frac;
  if (nanos != 0) {
    frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac,
                     Offset(tm.tm_gmtoff, false), tm.tm_zone ? tm.tm_zone : "");
}

core::Status WriteAll(int fd, std::string_view p, std::string_view what) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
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
  if (fd_ >= 0) ::close(fd_);
}

core::Status RotateLogWriter::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    (void)WriteStderrFile("Failed to open log at '" + path_ + "'");
    return core::Fail(core::SysError("open", path_, e));
  }
  fd_ = fd;
  return StatLocked();
}

core::Status RotateLogWriter::StatLocked() {
  struct stat sb{};
  if (::fstat(fd_, &sb) != 0) {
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
    if (::close(fd) != 0) {
      int e = errno;
      (void)WriteStderrFile("Failed to close log at '" + path_ + "'");
      return core::Fail(core::SysError("close", path_, e));
    }
    ::unlink(fmt::format("{}_{}", path_, KEEP_LOG_NUM).c_str());
    for (uint64_t i = KEEP_LOG_NUM - 1; i >= 1; --i) {
      ::rename(fmt::format("{}_{}", path_, i).c_str(), fmt::format("{}_{}", path_, i + 1).c_str());
    }
    ::rename(path_.c_str(), (path_ + "_1").c_str());
    if (auto st = OpenLocked(); !st) return core::Fail(st.error());
  }
  auto st = WriteAll(fd_, p, path_);
  size_ += static_cast<int64_t>(p.size());  // also when cut short: the next write checks the file
  if (!st) return core::Fail(st.error());
  return p.size();
}

namespace {
std::atomic<int> journalFd{-1};
}  // namespace

void JournalWrite(Level level, std::string_view component, std::string_view msg) {
  const int fd = journalFd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  // One write per line: the journal splits the stream at line ends only.
  (void)WriteAll(fd, JournalLine(level, component, msg), "journal");
}

void DetachJournalForTest() {
  const int fd = journalFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void ResetStderrForTest() {
  auto& s = Stderr();
  std::lock_guard g(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

}  // namespace internal

bool AttachJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || internal::journalFd.load() >= 0) return internal::journalFd.load() >= 0;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat sb{};
  // Only while descriptor 2 still is that stream (not when redirected).
  if (::fstat(STDERR_FILENO, &sb) != 0 || sb.st_dev != dev || sb.st_ino != ino) return false;
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  internal::journalFd.store(fd);
  return true;
}

core::Status InitStdErrFile(const std::string& path) {
  auto& s = internal::Stderr();
  {
    // 0644, not world-writable: any local user could otherwise plant text in
    // the file that the error report uploads.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return core::Fail(core::SysError("open", path, errno));
    std::lock_guard g(s.mu);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = fd;
  }
  (void)WriteStderrFile("\n\nInit at " + internal::LongLocalTime(core::SystemClock().Now()) + "\n");
  std::lock_guard g(s.mu);
  if (::dup2(s.fd, STDERR_FILENO) < 0) return core::Fail(core::SysError("dup2", path, errno));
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
