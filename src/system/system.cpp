#include "system/system.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "core/text.h"
#include "system/system_internal.h"

namespace sys {

PLENX_COMPONENT_LOGGER(Log, "lib_system")

const core::Error& ErrorQueryTimeout() {
  static const core::Error e("query timed out");
  return e;
}

namespace detail {
namespace {

struct QueryThreads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
};
// Never destroyed: detached query threads may still finish during exit.
QueryThreads& Threads() {
  static QueryThreads* t = new QueryThreads;
  return *t;
}

// The pieces are views into text, which must outlive them. Inner blank lines are kept, as
// ParseCpuInfo relies on them, but a final newline adds no empty line: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// "key<sep>value" split once; both sides trimmed.
std::optional<std::pair<std::string, std::string>> SplitOnce(std::string_view line, char sep) {
  auto pos = line.find(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  return std::make_pair(core::Trim(line.substr(0, pos)), core::Trim(line.substr(pos + 1)));
}

template <typename I>
std::optional<I> ParseUnsigned(std::string_view s, int base = 10) {
  I v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Trailing blanks leave j equal to i, and this test keeps them from adding an empty field.
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// os-release values follow shell quoting: "..." with \ escapes, or '...'.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Skipping the backslash makes the next character literal, so \" becomes a plain quote. A
      // backslash at the very end has nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 1) {
      auto n = ParseUnsigned<unsigned>(s.substr(i + 1, 3), 8);
      // "\040" is octal for 32, a space. A value above one byte, such as \777 (511), is no escape
      // and is copied as it stands.
      if (n && *n < 256) {
        out.push_back(static_cast<char>(*n));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// BoundedQuery calls this before it launches the thread, so a waiter can't see zero while a thread
// is still starting up.
void QueryStarted() {
  std::lock_guard l(Threads().mu);
  ++Threads().running;
}

void QueryFinished() {
  std::lock_guard l(Threads().mu);
  if (--Threads().running == 0) Threads().cv.notify_all();
}

std::optional<CpuInfo> ParseCpuInfo(std::string_view text) {
  CpuInfo info;
  std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
  std::set<std::string> packages;
  uint32_t coresPerPackage = 0;
  std::string fallbackName;
  std::string physId;
  bool any = false;
  for (auto line : Lines(text)) {
    auto kv = SplitOnce(line, ':');
    // physId must not carry over into the next block, or a core without its own "physical id"
    // would be counted under the previous package.
    if (!kv) {
      physId.clear();  // a blank line ends one processor's block
      continue;
    }
    const auto& [k, v] = *kv;
    if (k == "processor") {
      any = true;
      ++info.LogicalCores;
    } else if (k == "model name") {
      if (info.Name.empty()) info.Name = v;
    } else if (k == "Processor" || k == "cpu model" || k == "Hardware") {
      if (fallbackName.empty()) fallbackName = v;
    } else if (k == "physical id") {
      physId = v;
      packages.insert(v);
    } else if (k == "core id") {
      // Core ids repeat across packages, hence the pair, and hyperthreads share one, hence the
      // set. Eight processors on two packages with core ids 0 and 1 give four entries. The
      // "physical id" line has to come before "core id" within a block.
      cores.emplace(physId, v);
    } else if (k == "cpu cores") {
      if (auto n = ParseUnsigned<uint32_t>(v)) coresPerPackage = *n;
    }
  }
  if (!any && info.Name.empty() && fallbackName.empty()) return std::nullopt;
  if (info.Name.empty()) info.Name = fallbackName;
  if (!cores.empty()) {
    info.PhysicalCores = static_cast<uint32_t>(cores.size());
  } else if (coresPerPackage > 0) {
    // With no core ids listed, 4 "cpu cores" and 2 packages make 8. If no package was named
    // either, one is assumed, so the product can't drop to zero.
    info.PhysicalCores = coresPerPackage * static_cast<uint32_t>(std::max<size_t>(1, packages.size()));
  } else {
    info.PhysicalCores = info.LogicalCores;  // no topology: each processor is a core
  }
  return info;
}

std::optional<uint64_t> ParseMemTotal(std::string_view text) {
  for (auto line : Lines(text)) {
    auto kv = SplitOnce(line, ':');
    if (!kv || kv->first != "MemTotal") continue;
    auto f = Fields(kv->second);
    if (f.empty()) return std::nullopt;
    auto n = ParseUnsigned<uint64_t>(f[0]);
    if (!n) return std::nullopt;
    uint64_t mult = 1;
    if (f.size() > 1 && core::AsciiLower(f[1]) == "kb") mult = 1024;
    return *n * mult;
  }
  return std::nullopt;
}

std::optional<OsInfo> ParseOsRelease(std::string_view text) {
  std::string pretty, name, versionId, version;
  for (auto line : Lines(text)) {
    auto t = core::Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto kv = SplitOnce(t, '=');
    if (!kv) continue;
    auto v = Unquote(kv->second);
    if (kv->first == "PRETTY_NAME") pretty = v;
    else if (kv->first == "NAME") name = v;
    else if (kv->first == "VERSION_ID") versionId = v;
    else if (kv->first == "VERSION") version = v;
  }
  OsInfo os{pretty.empty() ? name : pretty, versionId.empty() ? version : versionId};
  if (os.Name.empty() && os.Version.empty()) return std::nullopt;
  return os;
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "btime") return ParseUnsigned<uint64_t>(f[1]);
  }
  return std::nullopt;
}

std::vector<std::string> DefaultRouteInterfaces(std::string_view routeText) {
  constexpr unsigned kRtfUp = 0x1;
  std::vector<std::pair<uint32_t, std::string>> found;
  bool header = true;
  for (auto line : Lines(routeText)) {
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    auto f = Fields(line);
    // Guards the indexes up to f[7] below.
    if (f.size() < 8) continue;
    auto dest = ParseUnsigned<uint32_t>(f[1], 16);
    auto flags = ParseUnsigned<uint32_t>(f[3], 16);
    auto metric = ParseUnsigned<uint32_t>(f[6]);
    auto mask = ParseUnsigned<uint32_t>(f[7], 16);
    if (!dest || !flags || !metric || !mask) continue;
    // Destination 0 with mask 0 matches every address, which is what makes a route the default
    // one. The route must also be up: flags 0003 pass, 0002 don't.
    if (*dest != 0 || *mask != 0 || !(*flags & kRtfUp)) continue;
    found.emplace_back(*metric, f[0]);
  }
  // The lowest metric comes first and ties keep table order. Since the loop below keeps the first
  // entry of each name, an interface with several default routes ranks by its best one.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [m, name] : found)
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

// routeIfaces serves only as a set here: when several addresses qualify, the first in addrs is
// returned.
std::string ChoosePrimaryIp(const std::vector<IfAddr>& addrs,
                            const std::vector<std::string>& routeIfaces) {
  for (const auto& a : addrs) {
    if (a.ipv4.empty() || a.loopback || a.ipv4.starts_with("127.")) continue;
    if (std::find(routeIfaces.begin(), routeIfaces.end(), a.iface) != routeIfaces.end()) return a.ipv4;
  }
  return "";
}

std::optional<RootMount> ParseRootMount(std::string_view mountinfo) {
  std::optional<RootMount> out;
  for (auto line : Lines(mountinfo)) {
    auto f = Fields(line);
    // id parent maj:min root mountpoint options [optional...] - fstype source superopts
    auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so the source is located from the dash, which needs
    // two fields after it. In "36 35 98:0 / / rw master:1 - ext4 /dev/sda1 rw" that picks "98:0"
    // and "/dev/sda1".
    if (f.size() < 5 || dash == f.end() || std::distance(dash, f.end()) < 3) continue;
    if (UnescapeOctal(f[4]) != "/") continue;
    out = RootMount{f[2], UnescapeOctal(*(dash + 2))};  // the last mount on "/" is the visible one
  }
  return out;
}

std::optional<std::string> UsableBiosUuid(std::string_view raw) {
  std::string u = core::Trim(raw);
  if (u.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < u.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (u[i] != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(u[i]))) return std::nullopt;
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(u[i]))));
  }
  if (digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
  if (digits.find_first_not_of('f') == std::string::npos) return std::nullopt;
  // Fillers shipped by common firmware in place of a real identity.
  static const char* const kFillers[] = {"03000200-0400-0500-0006-000700080009",
                                         "00020003-0004-0005-0006-000700080009"};
  for (const char* f : kFillers)
    if (core::AsciiLower(u) == f) return std::nullopt;
  return u;
}

}  // namespace detail

void WaitQueryThreadsForTest() {
  std::unique_lock l(detail::Threads().mu);
  // The predicate is tested before sleeping, so this returns at once when no query is running.
  detail::Threads().cv.wait(l, [] { return detail::Threads().running == 0; });
}

}  // namespace sys
