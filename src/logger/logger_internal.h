#pragma once
// Pieces of the logger that tests reach directly.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "logger/logger.h"

namespace logger::internal {

inline constexpr int64_t SINGLE_LOG_SIZE = 1048576;
inline constexpr uint64_t KEEP_LOG_NUM = 16;
inline constexpr int64_t sendInterval = 86400;
// The run's first rotated file keeps this second name until the next run's
// first rotation, however many rotations follow: its start-up lines outlive
// any flood. Names with "_" are left out of the error report.
inline constexpr std::string_view kStartSuffix = "_start";
inline constexpr int64_t kSettleSeconds = 10;

// "info", "error", ...
std::string_view LevelName(Level level);

// Longest message a file line carries (bytes of the message as given); a
// longer one is cut and marked with its length, so that no caller can make
// one entry as large as the log history.
inline constexpr size_t kMaxMessage = 64 * 1024;
// Longest message text a journal line carries once escaped: journald splits
// longer lines into records of their own (and would read the piece after a
// split for a priority prefix again), and journalctl shows a field over
// 4096 bytes only as a blob.
inline constexpr size_t kJournalMax = 2048;

// Length of the well-formed UTF-8 sequence at p (2..4) that is not a C1
// control; 0 for anything else (overlong forms, surrogates, past U+10FFFF,
// cut short by n).
size_t Utf8Length(const unsigned char* p, size_t n);
// Appends `text` with control bytes, DEL, C1 controls, invalid UTF-8 and,
// when `backslash`, the backslash as \xNN, until `out` holds `maxOut` bytes
// (a sequence or escape may end past it). Returns the input bytes consumed.
size_t AppendPrintable(std::string& out, std::string_view text, bool backslash, size_t maxOut);

// True when `v` may be written without quotes.
bool IsBare(std::string_view v);
// Appends `v` bare or double-quoted with backslash escapes (controls, DEL,
// C1 controls and invalid UTF-8 as \xNN).
void AppendValue(std::string& out, std::string_view v);

// RFC 3339 in the local zone, whole seconds, "Z" for a zero offset.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);
// Date, time with fraction, numeric offset and zone abbreviation.
std::string LongLocalTime(std::chrono::system_clock::time_point t);

// One complete line, LF-terminated: time, level, msg, func, file.
std::string FormatEntry(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                        const char* func, const char* file, int line);

// Levels file content: pieces "name=int" split at LF, nothing trimmed, later wins.
std::map<std::string, int> ParseLevels(std::string_view content);

// LF -> CR LF, every other byte copied; a CR already before the LF is kept.
std::string ToCrLf(std::string_view p);

// Byte sink of the loggers.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Result<size_t> Write(std::string_view p) = 0;
};

// One log file shared by every component that logs into it. Opened on the
// first write and kept open across rotations; rotates before a write when the
// file is larger than SINGLE_LOG_SIZE. The size is read from the file when it
// is opened and when the bytes written since say it is over the limit, not
// before every write. The first rotated file that holds this writer's own
// entries is also linked as path + kStartSuffix.
class RotateLogWriter final : public Sink {
 public:
  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}
  ~RotateLogWriter() override;
  RotateLogWriter(const RotateLogWriter&) = delete;
  RotateLogWriter& operator=(const RotateLogWriter&) = delete;

  core::Result<size_t> Write(std::string_view p) override;
  const std::string& Path() const { return path_; }

 private:
  core::Status OpenLocked();
  core::Status StatLocked();

  std::mutex lock_;
  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;  // of the open file, as far as this writer knows
  bool wroteHere_ = false;  // into the file open now
  bool keptStart_ = false;
};

// Passes every write through ToCrLf, as one write to the wrapped sink so a
// rotation never splits an entry.
class CrLfWriter final : public Sink {
 public:
  explicit CrLfWriter(Sink& inner) : inner_(inner) {}
  core::Result<size_t> Write(std::string_view p) override;

 private:
  Sink& inner_;
};

// Process standard output, one entry per write call.
Sink& StdoutSink();
Sink& StderrSink();

// One line to the journal stream kept by AttachJournal (nothing without it).
void JournalWrite(Level level, std::string_view component, std::string_view msg);
// The journal line of an entry: "<N>component: msg", the message escaped as
// AppendPrintable does (backslashes kept) and cut to kJournalMax.
std::string JournalLine(Level level, std::string_view component, std::string_view msg);
// Test-only: forgets the journal stream.
void DetachJournalForTest();

// Every RepeatLimiter forgets its keys.
void ClearRepeatLimitersForTest();

// Closes the standard-error file (descriptor 2 stays as it is).
void ResetStderrForTest();

// The whole content of the file at `path`; `ok` says whether it could be read.
std::string ReadWhole(const std::string& path, bool& ok);

// Forgets when an error fired and when the last report went out.
void ResetErrorReportForTest();

}  // namespace logger::internal
