#pragma once
// Component loggers. Every module owns one logger, created when the module is
// loaded (PLENX_COMPONENT_LOGGER), writing to standard output until start-up
// points all of them at the service log with ResetLogPathAndLogLevel.
//
//   PLENX_COMPONENT_LOGGER(Log, "lib_db")          // in one .cpp of the module
//   logger::Logger& Log();                          // in the module's private header
//   LOG_ERROR(Log(), "Unable to init random db ({})", err);
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/func_name.h"

namespace logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Thread-safe; lives for the whole process.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  // Formats one line (time, level, msg, func, file) and writes it. A fatal
  // entry ends the process with status 1 once written.
  virtual void Write(Level level, std::string_view msg, const char* func, const char* file,
                     int line) = 0;
  virtual const std::string& Component() const = 0;
  virtual Level GetLevel() const = 0;
};

Logger& New(std::string component);
Logger& NewWithPath(std::string component, std::string logPath);

// Reads the levels file, sets every component's level and points every
// component logger at `logPath` (one shared rotating writer per file).
void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& logLevelPath);

// For a command-line tool, first thing in main: every component logger (and
// any made later) writes `level` and worse to standard error and drops the
// rest. The modules a tool shares with the agent log for the agent's file;
// their info lines are no answer to the tool's user and must never mix with
// what the tool prints on standard output.
void UseStandardErrorForTool(Level level = Level::Warning);

// Under systemd (JOURNAL_STREAM names the stream on descriptor 2) keeps a
// copy of that stream, so that warnings and worse also reach the journal as
// "<N>component: message" lines with their syslog priority, after descriptor
// 2 has moved to the standard-error file. Call first thing; false elsewhere.
bool AttachJournal();

// Opens the standard-error capture file (append, created 0644) and makes it
// descriptor 2.
core::Status InitStdErrFile(const std::string& path);
core::Status WriteStderrFile(std::string_view text);

// Error-report bookkeeping (times in seconds since 1970-01-01 UTC).
void NotifyErrorFired();
bool NeedReport();
void SetLastErrorSent(int64_t sent);
// Tails (last 50 pieces) of every log file in `path` whose name has no "_".
core::Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path);

// Bytes that came from outside (the socket, the cloud, a file) as a log
// line may carry them: control bytes, DEL, backslash and anything that is
// not well-formed UTF-8 shown as \xNN, at most `max` bytes of the input,
// a longer input marked with its length. Nothing a sender writes can then
// split, forge or colour a line in the file, the journal or a terminal.
inline constexpr size_t kOutsideMax = 256;
// For error texts, which may quote what a peer sent at some length.
inline constexpr size_t kOutsideErrorMax = 1024;
std::string Outside(std::string_view text, size_t max = kOutsideMax);
// An error's text, which may carry such bytes.
inline std::string Outside(const core::Error& err, size_t max = kOutsideErrorMax) {
  return Outside(err.Message(), max);
}

// A line that outsiders can repeat at will (a frame that fails to decode, a
// request that fails to parse) is written once per interval and key:
//
//   static logger::RepeatLimiter parseFailures;      // one per call site
//   LOG_ERROR_LIMITED(parseFailures, std::to_string(uid), Log(),
//                     "Fail to parse request ({})", logger::Outside(raw));
//
// The first line of a key is written; further ones within `interval` of it
// are counted and dropped (their arguments are not even formatted); the
// first one after the interval is written with " (N similar lines
// suppressed)" appended and starts the next interval. The key says whose
// lines are counted together: the sender (a uid, a peer), or "" for the call
// site as a whole. At most `maxKeys` keys are kept; once that many are
// within their interval every further key shares one more slot, so keys a
// sender invents grow neither memory nor the lines written: a limiter writes
// at most maxKeys + 1 lines per interval. Thread-safe; time is
// core::SystemClock(), so tests can move it. A count still open when no
// further line comes is not written.
inline constexpr std::chrono::seconds kRepeatInterval{60};
class RepeatLimiter {
 public:
  explicit RepeatLimiter(std::chrono::seconds interval = kRepeatInterval, size_t maxKeys = 64);
  ~RepeatLimiter();
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;
  // nullopt: drop this line. Otherwise write it; the value is how many
  // lines of `key` were dropped since the last one written.
  std::optional<uint64_t> Admit(std::string_view key = {});
  // Forgets every key (ResetForTest does it for all limiters).
  void Clear();

 private:
  struct Slot {
    std::chrono::system_clock::time_point since;  // of the last line written
    uint64_t dropped = 0;
  };
  std::optional<uint64_t> AdmitSlot(Slot& slot, std::chrono::system_clock::time_point now, bool fresh);

  const std::chrono::seconds interval_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Slot, std::less<>> slots_;
  Slot overflow_;
  bool overflowUsed_ = false;
};
// `msg`, followed by " (N similar lines suppressed)" when n > 0.
std::string WithSuppressed(std::string msg, uint64_t n);

// An info line that also goes to the journal (which otherwise gets only
// warnings and worse): what an administrator reads there, such as each
// directory sign-in, approvals, full syncs and account changes. The file
// gets it when the component logs at info; the journal always.
void WriteNotice(Logger& lg, std::string_view msg, const char* func, const char* file, int line);

// Never true: secret fields of logged messages are always masked.
inline constexpr bool LogSensitive = false;

// Test-only: forget loggers' paths, levels, writers, report state and what
// every RepeatLimiter counted.
void ResetForTest();

// The name a log line carries as func: `func` (__func__), except inside a
// lambda, where __func__ is "operator()" and the enclosing function's name,
// taken from `pretty` (__PRETTY_FUNCTION__), is the one a reader looks for.
inline const char* FuncName(const char* func, const char* pretty) {
  return std::string_view(func) == "operator()" ? core::EnclosingFunction(pretty) : func;
}

}  // namespace logger

#define PLENX_LOG(lg, lvl, ...)                                                         \
  do {                                                                                  \
    ::logger::Logger& plenx_lg_ = (lg);                                                 \
    if (plenx_lg_.Enabled(lvl))                                                         \
      plenx_lg_.Write(lvl, ::fmt::format(__VA_ARGS__),                                  \
                      ::logger::FuncName(__func__, __PRETTY_FUNCTION__), __FILE__, __LINE__); \
  } while (0)

#define LOG_FATAL(lg, ...) PLENX_LOG(lg, ::logger::Level::Fatal, __VA_ARGS__)
#define LOG_ERROR(lg, ...) PLENX_LOG(lg, ::logger::Level::Error, __VA_ARGS__)
#define LOG_WARN(lg, ...) PLENX_LOG(lg, ::logger::Level::Warning, __VA_ARGS__)
#define LOG_INFO(lg, ...) PLENX_LOG(lg, ::logger::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(lg, ...) PLENX_LOG(lg, ::logger::Level::Debug, __VA_ARGS__)
#define LOG_NOTICE(lg, ...)                                                                              \
  ::logger::WriteNotice((lg), ::fmt::format(__VA_ARGS__), ::logger::FuncName(__func__, __PRETTY_FUNCTION__), \
                        __FILE__, __LINE__)
#define LOG_TRACE(lg, ...) PLENX_LOG(lg, ::logger::Level::Trace, __VA_ARGS__)

// A line under a RepeatLimiter (see there). Only lines the component would
// write are counted.
#define PLENX_LOG_LIMITED(limiter, key, lg, lvl, ...)                                                 \
  do {                                                                                              \
    ::logger::Logger& plenx_lg_ = (lg);                                                             \
    if (plenx_lg_.Enabled(lvl))                                                                     \
      if (const auto plenx_n_ = (limiter).Admit(key))                                               \
        plenx_lg_.Write(lvl, ::logger::WithSuppressed(::fmt::format(__VA_ARGS__), *plenx_n_),       \
                        ::logger::FuncName(__func__, __PRETTY_FUNCTION__), __FILE__, __LINE__);     \
  } while (0)
#define LOG_ERROR_LIMITED(limiter, key, lg, ...) \
  PLENX_LOG_LIMITED(limiter, key, lg, ::logger::Level::Error, __VA_ARGS__)
#define LOG_WARN_LIMITED(limiter, key, lg, ...) \
  PLENX_LOG_LIMITED(limiter, key, lg, ::logger::Level::Warning, __VA_ARGS__)
#define LOG_INFO_LIMITED(limiter, key, lg, ...) \
  PLENX_LOG_LIMITED(limiter, key, lg, ::logger::Level::Info, __VA_ARGS__)

// Defines `::logger::Logger& fn()` for a component, created at program load
// so that start-up finds it when it redirects every logger to the file.
#define PLENX_COMPONENT_LOGGER(fn, component)                          \
  ::logger::Logger& fn() {                                             \
    static ::logger::Logger& instance = ::logger::New(component);      \
    return instance;                                                   \
  }                                                                    \
  namespace {                                                          \
  [[maybe_unused]] ::logger::Logger& plenx_logger_at_load_##fn = fn(); \
  }
