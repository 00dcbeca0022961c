// How an activity-cache row's texts read and write: the stored time and the
// display arguments' JSON. No SQLite in here, so parsers can be exercised
// (and fuzzed) without a store.
#include <charconv>

#include <fmt/format.h>

#include "core/json.h"
#include "db/db.h"

namespace db {

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither `pos` nor `out` changes. Callers ask for 2 or 4 digits, so the value fits
  // an int.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + n, out);
  pos += n;
  return true;
}

// Steps over `c` if it is next; otherwise `pos` stays where it was.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatLogTime(const ZonedTime& t) {
  using namespace std::chrono;
  const auto local = t.Time + t.Offset;
  // floor, not truncation, keeps the time of day non-negative before 1970: one hour before the
  // epoch is day -1 at 23:00.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (const auto ns = tod.subseconds().count(); ns != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones are cut: 5000000 ns
    // becomes "005000000" and then ".005". `ns` is not zero, so a digit always remains.
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const auto offMin = duration_cast<minutes>(t.Offset).count();
  // The sign comes from the whole offset and the parts from its absolute value: -330 minutes gives
  // "-05:30", and -30 keeps its sign as "-00:30".
  const auto absMin = offMin < 0 ? -offMin : offMin;
  out += fmt::format("{}{:02}:{:02}", offMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
  return out;
}

// Reads strictly from left to right with `pos` as the cursor. Text that does not fit gives the
// zero time, not an error.
ZonedTime ParseLogTime(const std::string& text) {
  using namespace std::chrono;
  const std::string_view s = text;
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d)) {
    return {};
  }
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return {};
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec)) {
    return {};
  }
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, which also keeps `ns` from overflowing.
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return {};
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight more factors of ten make
    // 500000000.
    for (size_t i = n; i < 9; ++i) ns *= 10;
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) return {};
    offset = hours(oh) + minutes(om);
    if (neg) offset = -offset;
  }
  // Anything left over, such as " x" after the seconds, makes the whole text unreadable.
  if (pos != s.size()) return {};
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11:
  // a time outside whole years of that span is unreadable, not an overflow.
  if (y < 1678 || y > 2261) return {};
  // ok() rejects dates such as February 30; a leap second, 60, is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return {};
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(ns);
  // The text holds local time, so the offset is subtracted: 07:08:09+02:00 is stored as 05:08:09
  // with an offset of two hours.
  return ZonedTime{local - offset, offset};
}

std::string ActivityCtx::MarshalDisplayArgs() const {
  if (!DisplayArgs) return "null";
  // Starting from an explicit array stores an empty list as "[]", distinct from the "null" of
  // absent arguments.
  core::json::Json arr = core::json::Json::array();
  for (const auto& a : *DisplayArgs) arr.push_back(a);
  return core::json::Dump(arr);
}

void ActivityCtx::UnmarshalDisplayArgs(const std::string& displayArgs) {
  DisplayArgs.reset();
  auto j = core::json::Parse(displayArgs);
  if (!j || !j->is_array()) return;
  // Collected aside, so an element that is not a string, as in "[1,2]", leaves DisplayArgs empty
  // instead of half filled.
  std::vector<std::string> args;
  for (const auto& e : *j) {
    if (!e.is_string()) return;
    args.push_back(e.get<std::string>());
  }
  DisplayArgs = std::move(args);
}

}  // namespace db
