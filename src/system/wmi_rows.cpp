// What the Windows side makes of WMI rows, kept apart from the COM calls so
// it can be checked with rows built by hand on any platform.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/text.h"
#include "system/system.h"
#include "system/system_internal.h"

namespace sys {

std::string WmiString(const WmiRow& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

// Accepts a uint64_t or decimal text, which must parse to its last character: "42" gives 42, while
// "42 ", "-1" and a value beyond 64 bits give nullopt.
std::optional<uint64_t> WmiUnsigned(const WmiRow& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  if (const auto* n = std::get_if<uint64_t>(&it->second)) return *n;
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc{} && end == s->data() + s->size() && !s->empty()) return v;
  }
  return std::nullopt;
}

namespace detail {
namespace {

template <typename I>
std::optional<I> Digits(std::string_view s) {
  I v{};
  // from_chars alone would take a minus sign and stop quietly at the first stray character, so
  // anything but digits is refused first. Callers pass at most four characters, which cannot
  // overflow int64_t.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

std::optional<uint64_t> ParseWmiDateTime(std::string_view t) {
  // 20240131235959.123456+060
  if (t.size() < 25 || t[14] != '.' || (t[21] != '+' && t[21] != '-')) return std::nullopt;
  auto y = Digits<int64_t>(t.substr(0, 4)), mo = Digits<int64_t>(t.substr(4, 2)),
       d = Digits<int64_t>(t.substr(6, 2)), h = Digits<int64_t>(t.substr(8, 2)),
       mi = Digits<int64_t>(t.substr(10, 2)), s = Digits<int64_t>(t.substr(12, 2)),
       off = Digits<int64_t>(t.substr(22, 3));
  if (!y || !mo || !d || !h || !mi || !s || !off) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                  std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The offset counts minutes ahead of UTC, so it is subtracted. The sample above is 22:59:59 UTC:
  // 19753 days * 86400 + 86399 - 3600 = 1706741999.
  const int64_t offset = (t[21] == '+' ? 1 : -1) * *off * 60;
  const int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  if (secs < 0) return std::nullopt;
  return static_cast<uint64_t>(secs);
}

// The first row of the drive whose Size is text that parses whole decides; a row failing that is
// passed over. Size "1000" with FreeSpace "400" gives {1000, 600}; an absent or unreadable
// FreeSpace counts as 0, so the whole disk shows as used.
StorageInfo StorageFromRows(const std::vector<WmiRow>& rows, std::string_view drive) {
  for (const auto& row : rows) {
    if (WmiString(row, "DeviceID") != drive) continue;
    const std::string size = WmiString(row, "Size");
    int64_t total = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), total);
    if (size.empty() || ec != std::errc{} || end != size.data() + size.size()) continue;
    const auto free = static_cast<int64_t>(WmiUnsigned(row, "FreeSpace").value_or(0));
    return StorageInfo{total, total - free};
  }
  return StorageInfo{};
}

// Keeps one address per enabled adapter, the front of its list. IPEnabled must hold the boolean
// true; text or a number does not match. ChooseAdapterIp takes the result as its wanted set.
std::set<std::string> AdapterFirstAddresses(const std::vector<WmiRow>& rows) {
  std::set<std::string> out;
  for (const auto& row : rows) {
    auto enabled = row.find("IPEnabled");
    if (enabled == row.end() || enabled->second != WmiValue{true}) continue;
    auto ips = row.find("IPAddress");
    if (ips == row.end()) continue;
    const auto* list = std::get_if<std::vector<std::string>>(&ips->second);
    if (list && !list->empty()) out.insert(list->front());
  }
  return out;
}

// The order of addrs decides between several matches, since the set keeps no adapter order. Empty
// when nothing matches.
std::string ChooseAdapterIp(const std::vector<IfAddr>& addrs, const std::set<std::string>& wanted) {
  for (const auto& a : addrs) {
    if (a.loopback || a.ipv4.empty()) continue;
    if (wanted.contains(a.ipv4)) return a.ipv4;
  }
  return {};
}

bool WmiNeedsPacketPrivacy(std::string_view ns) {
  std::string path = core::AsciiLower(ns);
  // A machine prefix ("\\\\.\\", "//host/") names where, not which namespace.
  std::replace(path.begin(), path.end(), '/', '\\');
  // Drops the host part: "//./root/cimv2" is by now "\\.\root\cimv2", the search from index 2
  // finds the backslash after the dot, and "root\cimv2" remains.
  if (path.starts_with("\\\\")) {
    const size_t end = path.find('\\', 2);
    path = end == std::string::npos ? std::string() : path.substr(end + 1);
  }
  constexpr std::string_view kSecurity = "root\\cimv2\\security";
  // The name must end or continue with a backslash, so child namespaces match but
  // "root\cimv2\securityx" does not. The size test comes first and keeps the index in range.
  return path.starts_with(kSecurity) && (path.size() == kSecurity.size() || path[kSecurity.size()] == '\\');
}

}  // namespace detail
}  // namespace sys
