#include "logger/logger.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "logger/logger_internal.h"

namespace logger {
namespace internal {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

namespace {

bool IsBareChar(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
}

bool NeedsEscape(unsigned char ch) { return ch == '"' || ch == '\\' || ch < 0x20 || ch == 0x7f; }

// The time text of the last second this thread formatted: entries come many
// to a second, and the zone conversion is the dearest part of an entry.
// Per-thread state here has no destructor: with the Windows toolchain's
// emulated thread-locals, destructors that run at thread exit may find the
// storage freed already.
struct TimeCache {
  // No real time falls in this second, so a thread's first call always formats.
  int64_t second = INT64_MIN;
  size_t size = 0;
  char text[64];
};

// The view points into this thread's cache or into `spare`, so the caller must copy it before the
// next call on the same thread and while `spare` lives.
std::string_view TimeText(std::chrono::system_clock::time_point t, std::string& spare) {
  thread_local TimeCache cache;
  // Rounds down, not toward zero; otherwise half a second before and after the epoch would both
  // count as second 0 and share one text.
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s == cache.second) return {cache.text, cache.size};
  spare.clear();
  // The colons in the time aren't bare characters, so the cached text includes its quotes.
  AppendValue(spare, Rfc3339Local(t));
  // Text too long for the cache is handed back from `spare`, and the cache keeps its earlier
  // second.
  if (spare.size() > sizeof cache.text) return spare;
  std::memcpy(cache.text, spare.data(), spare.size());
  cache.size = spare.size();
  cache.second = s;
  return {cache.text, cache.size};
}

}  // namespace

bool IsBare(std::string_view v) {
  // Empty text passes, so an empty message is written as "msg=" with nothing after it.
  for (unsigned char ch : v)
    if (!IsBareChar(ch)) return false;
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (IsBare(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  size_t run = 0;  // start of the characters copied as they are
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char ch = p[i];
    if (ch >= 0x80) {
      // Well-formed text is copied; a byte that starts no such sequence (or
      // a C1 control, which terminals obey like ESC) is shown as \xNN.
      if (const size_t len = Utf8Length(p + i, v.size() - i); len != 0) {
        i += len - 1;
        continue;
      }
    } else if (!NeedsEscape(ch)) {
      continue;
    }
    out.append(v.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", ch);
    }
  }
  out.append(v.data() + run, v.size() - run);
  out.push_back('"');
}

namespace {
// `msg` cut to kMaxMessage (never inside a UTF-8 sequence) and marked with
// its length; empty when it needs no cut.
std::string CutMessage(std::string_view msg) {
  if (msg.size() <= kMaxMessage) return {};
  size_t cut = kMaxMessage;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80; ++back) --cut;
  return fmt::format("{}... ({} bytes)", msg.substr(0, cut), msg.size());
}
}  // namespace

std::string FormatEntry(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                        const char* func, const char* file, int line) {
  std::string out;
  out.reserve(112 + msg.size());
  out.append("time=");
  std::string spare;  // used once a second per thread
  out.append(TimeText(t, spare));
  out.append(" level=");
  AppendValue(out, LevelName(level));
  out.append(" msg=");
  if (msg.size() > kMaxMessage) {
    AppendValue(out, CutMessage(msg));
  } else {
    AppendValue(out, msg);
  }
  if (func != nullptr && *func != '\0') {
    std::string_view f(func);
    if (auto dot = f.rfind('.'); dot != std::string_view::npos) f.remove_prefix(dot + 1);
    out.append(" func=");
    AppendValue(out, f);
  }
  if (file != nullptr && *file != '\0') {
    std::string_view f(file);
    if (auto slash = f.rfind('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
    out.append(" file=");
    fmt::memory_buffer where;
    fmt::format_to(std::back_inserter(where), "{}:{}", f, line);
    AppendValue(out, std::string_view(where.data(), where.size()));
  }
  out.push_back('\n');
  return out;
}

namespace {
// Plain decimal with an optional sign; anything else (or out of range) fails.
std::optional<int> ParseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus sign, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must reach the end of the text: "4 " fails, and so does "4" followed by a CR.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (s.front() == '-' && s.size() == 1) return std::nullopt;
  return v;
}
}  // namespace

std::map<std::string, int> ParseLevels(std::string_view content) {
  std::map<std::string, int> levels;
  size_t start = 0;
  // With "<=" the piece after a final LF is visited too; it is empty, has no "=" and is skipped.
  // For the last piece, start becomes size + 1, which ends the loop.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = content.substr(start, end - start);
    start = end + 1;
    size_t eq = piece.find('=');
    // Exactly one "=" is required, so "a=b=3" is ignored. A bad piece never spoils the others, nor
    // a value already read for the same name.
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) continue;
    if (auto v = ParseInt(piece.substr(eq + 1))) levels[std::string(piece.substr(0, eq))] = *v;
  }
  return levels;
}

namespace {
void AppendCrLf(std::string& out, std::string_view p) {
  while (!p.empty()) {
    const void* nl = std::memchr(p.data(), '\n', p.size());
    if (nl == nullptr) break;
    const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - p.data());
    out.append(p.data(), n).append("\r\n");
    p.remove_prefix(n + 1);
  }
  out.append(p);
}
}  // namespace

std::string ToCrLf(std::string_view p) {
  std::string out;
  out.reserve(p.size() + p.size() / 16 + 2);
  AppendCrLf(out, p);
  return out;
}

core::Result<size_t> CrLfWriter::Write(std::string_view p) {
  // A buffer per line: a per-thread one would need a destructor at thread
  // exit (see TimeText).
  std::string buf;
  buf.reserve(p.size() + p.size() / 16 + 2);
  AppendCrLf(buf, p);
  auto r = inner_.Write(buf);
  if (!r) return core::Fail(r.error());
  // Counts the caller's bytes, not the added CRs, so a full write reports the size that was passed
  // in.
  return p.size();
}

std::string JournalLine(Level level, std::string_view component, std::string_view msg) {
  // sd-daemon priorities: panic and fatal are critical, then err, warning.
  const int prio = level <= Level::Fatal ? 2 : level == Level::Error ? 3 : level == Level::Warning ? 4 : 6;
  std::string line = fmt::format("<{}>{}{}", prio, component, component.empty() ? "" : ": ");
  // Whatever the caller passed, no byte of it can end the record, start a
  // new one with a priority of its own, or reach a terminal as a control.
  // Backslashes stay: text from outside already shows its own as \x5c.
  const size_t head = line.size();
  const size_t used = AppendPrintable(line, msg, false, head + kJournalMax);
  if (used < msg.size()) fmt::format_to(std::back_inserter(line), "... ({} bytes)", msg.size());
  line += '\n';
  return line;
}

// `ok` tells an empty file, which is a success, from one that couldn't be opened or read.
std::string ReadWhole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = false;
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  ok = true;
  return ss.str();
}

}  // namespace internal

namespace {

using internal::Sink;

class CLogger final : public Logger {
 public:
  CLogger(std::string component, std::string path)
      : component_(std::move(component)), initialPath_(path), path_(std::move(path)) {}

  bool Enabled(Level level) const override {
    // A level of 4 lets Info (4) through and holds back Debug (5).
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // The level isn't tested here; the logging macros ask Enabled first, which also spares them the
  // formatting of unwanted messages.
  void Write(Level level, std::string_view msg, const char* func, const char* file,
             int line) override {
    // The error-report hook sees every entry that is written, before it is.
    if (level == Level::Error || level == Level::Fatal || level == Level::Panic) NotifyErrorFired();
    std::string entry = internal::FormatEntry(core::SystemClock().Now(), level, msg, func, file, line);
    Sink* out;
    {
      // Only the pointer is read under the lock. The write happens outside it, so a slow file
      // doesn't block SetOutput; the sinks do their own locking.
      std::lock_guard g(mu_);
      out = out_;
    }
    // A failing log file has already said so in the standard-error file.
    (void)out->Write(entry);
    if (level <= Level::Warning) internal::JournalWrite(level, component_, msg);
    if (level == Level::Fatal) {
      // _Exit flushes no stdio buffers and runs no destructors or exit handlers, so buffered
      // output is flushed by hand.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (level == Level::Panic) std::abort();
  }

  const std::string& Component() const override { return component_; }
  Level GetLevel() const override { return static_cast<Level>(level_.load()); }

  void SetLevel(int level) { level_.store(level); }
  const std::string& LogPath() const { return path_; }
  void SetLogPath(std::string p) { path_ = std::move(p); }
  void SetOutput(Sink* out) {
    std::lock_guard g(mu_);
    out_ = out;
  }
  void Reset() {
    path_ = initialPath_;
    level_.store(static_cast<int>(Level::Info));
    SetOutput(&internal::StdoutSink());
  }
  void UseConsole(Sink* out, int level) {
    level_.store(level);
    SetOutput(out);
  }

 private:
  const std::string component_;
  const std::string initialPath_;
  std::string path_;  // changed only at start-up, before threads log
  std::atomic<int> level_{static_cast<int>(Level::Info)};
  mutable std::mutex mu_;
  Sink* out_ = &internal::StdoutSink();
};

struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<CLogger>> loggers;
  // Writers outlive every logger output pointing at them; only the test
  // reset drops them, after pointing the loggers back at standard output.
  std::unordered_map<std::string, std::unique_ptr<internal::RotateLogWriter>> logWriters;
  std::unordered_map<std::string, std::unique_ptr<internal::CrLfWriter>> crlf;
  // What a new logger starts with until a log file is chosen.
  std::optional<std::pair<Sink*, int>> toolConsole;
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: loggers may run during exit
  return *r;
}

}  // namespace

// The empty path marks a logger that takes the shared path at start-up.
Logger& New(std::string component) { return NewWithPath(std::move(component), ""); }

Logger& NewWithPath(std::string component, std::string logPath) {
  auto& reg = Reg();
  std::lock_guard g(reg.mu);
  reg.loggers.push_back(std::make_unique<CLogger>(std::move(component), std::move(logPath)));
  if (reg.toolConsole) reg.loggers.back()->UseConsole(reg.toolConsole->first, reg.toolConsole->second);
  return *reg.loggers.back();
}

void UseStandardErrorForTool(Level level) {
  auto& reg = Reg();
  std::lock_guard g(reg.mu);
  reg.toolConsole.emplace(&internal::StderrSink(), static_cast<int>(level));
  for (auto& l : reg.loggers) l->UseConsole(&internal::StderrSink(), static_cast<int>(level));
}

void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& logLevelPath) {
  bool ok = false;
  std::string content = internal::ReadWhole(logLevelPath, ok);
  auto levels = ok ? internal::ParseLevels(content) : std::map<std::string, int>{};

  auto& reg = Reg();
  std::lock_guard g(reg.mu);
  for (auto& l : reg.loggers) {
    auto it = levels.find(l->Component());
    l->SetLevel(it != levels.end() ? it->second : static_cast<int>(Level::Info));
    if (l->LogPath().empty()) l->SetLogPath(logPath);
  }
  for (auto& l : reg.loggers) {
    const std::string& p = l->LogPath();
    if (p.empty()) continue;
    auto& w = reg.logWriters[p];
    if (!w) {
      w = std::make_unique<internal::RotateLogWriter>(p);
      reg.crlf[p] = std::make_unique<internal::CrLfWriter>(*w);
    }
    l->SetOutput(reg.crlf[p].get());
  }
}

void ResetForTest() {
  auto& reg = Reg();
  {
    std::lock_guard g(reg.mu);
    for (auto& l : reg.loggers) l->Reset();
    reg.toolConsole.reset();
    reg.crlf.clear();
    reg.logWriters.clear();
  }
  internal::ResetErrorReportForTest();
  internal::ResetStderrForTest();
  internal::ClearRepeatLimitersForTest();
}

void WriteNotice(Logger& lg, std::string_view msg, const char* func, const char* file, int line) {
  if (lg.Enabled(Level::Info)) lg.Write(Level::Info, msg, func, file, line);
  internal::JournalWrite(Level::Info, lg.Component(), msg);
}

}  // namespace logger
