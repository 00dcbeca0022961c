// The error report: when an error was first logged since the last report,
// whether one is due, and the log tails it carries.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/clock.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"

namespace logger {
namespace {

struct ReportState {
  std::mutex lock;
  int64_t lastErrorSent = 0;
  uint64_t errorFired = 0;
};

ReportState& Report() {
  static ReportState* s = new ReportState;  // never destroyed: loggers may run during exit
  return *s;
}

}  // namespace

void NotifyErrorFired() {
  auto& s = Report();
  std::lock_guard g(s.lock);
  if (s.errorFired == 0) s.errorFired = static_cast<uint64_t>(core::NowUnix());
}

bool NeedReport() {
  auto& s = Report();
  std::lock_guard g(s.lock);
  if (s.errorFired == 0) return false;
  int64_t now = core::NowUnix();
  if (now < s.lastErrorSent + internal::sendInterval) return false;
  return now - static_cast<int64_t>(s.errorFired) >= internal::kSettleSeconds;
}

void SetLastErrorSent(int64_t sent) {
  auto& s = Report();
  std::lock_guard g(s.lock);
  s.lastErrorSent = sent;
  s.errorFired = 0;
}

core::Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return core::Fail(core::SysError("open", path, ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) return core::Fail(core::SysError("readdir", path, ec.value()));
  std::sort(names.begin(), names.end());

  constexpr size_t kTail = 50;
  constexpr std::string_view kDeviceLog = ">>> [deviceLog]";
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::map<std::string, std::vector<std::string>> result;
  for (const auto& name : names) {
    if (name.find('_') != std::string::npos) continue;
    std::string full = path + "/" + name;
    if (fs::is_directory(full, ec)) continue;
    bool ok = false;
    std::string content = internal::ReadWhole(full, ok);
    if (!ok) continue;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) {
        pieces.emplace_back(content.data() + start, content.size() - start);
        break;
      }
      pieces.emplace_back(content.data() + start, end - start);
      start = end + 1;
    }
    size_t from = pieces.size() > kTail ? pieces.size() - kTail : 0;
    std::vector<std::string> lines;
    lines.reserve(pieces.size() - from);
    for (size_t i = from; i < pieces.size(); ++i) {
      std::string_view p = pieces[i];
      if (p.find(kDeviceLog) != std::string_view::npos) {
        lines.emplace_back("[deviceLog] (content)");
        continue;
      }
      size_t b = p.find_first_not_of(kSpace);
      if (b == std::string_view::npos) {
        lines.emplace_back();
        continue;
      }
      size_t e = p.find_last_not_of(kSpace);
      lines.emplace_back(p.substr(b, e - b + 1));
    }
    result.emplace(name, std::move(lines));
  }
  return result;
}

namespace internal {

void ResetErrorReportForTest() {
  auto& s = Report();
  std::lock_guard g(s.lock);
  s.lastErrorSent = 0;
  s.errorFired = 0;
}

}  // namespace internal
}  // namespace logger
