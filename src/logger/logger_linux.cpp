// File and descriptor work of the logger on Linux, and the journal stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/os.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"
#include "logger/os.h"

namespace logger {
namespace internal {

namespace os {

int OpenAppend(const std::string& path, bool othersRead) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, othersRead ? 0644 : 0600);
}

int Close(int fd) { return ::close(fd); }

bool Size(int fd, int64_t* size) {
  struct stat sb{};
  if (::fstat(fd, &sb) != 0) return false;
  *size = sb.st_size;
  return true;
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

void Rename(const std::string& from, const std::string& to) { ::rename(from.c_str(), to.c_str()); }

void Link(const std::string& existing, const std::string& name) { ::link(existing.c_str(), name.c_str()); }

int StdoutFd() { return STDOUT_FILENO; }

int StderrFd() { return STDERR_FILENO; }

int RedirectStderr(int fd) { return ::dup2(fd, STDERR_FILENO); }

}  // namespace os

namespace {
std::atomic<int> journalFd{-1};
}  // namespace

void JournalWrite(Level level, std::string_view component, std::string_view msg) {
  const int fd = journalFd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  // One write per line: the journal splits the stream at line ends only.
  (void)core::WriteAll(fd, JournalLine(level, component, msg), "journal");
}

void DetachJournalForTest() {
  const int fd = journalFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace internal

bool AttachJournal() {
  const auto stream = core::GetEnv("JOURNAL_STREAM");
  if (!stream || internal::journalFd.load() >= 0) return internal::journalFd.load() >= 0;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream->c_str(), "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat sb{};
  // Only while descriptor 2 still is that stream (not when redirected).
  if (::fstat(STDERR_FILENO, &sb) != 0 || sb.st_dev != dev || sb.st_ino != ino) return false;
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  internal::journalFd.store(fd);
  return true;
}

}  // namespace logger
