// The activity cache: the durable queue of activity records waiting for
// upload, oldest first.
#include <charconv>

#include <fmt/format.h>

#include "core/json.h"
#include "db/base_db.h"
#include "utils/utils.h"

namespace db {

namespace {

constexpr const char* kCreateActivityTable =
    "CREATE TABLE IF NOT EXISTS activity_cache ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "level INTEGER NOT NULL, "
    "log_time TIMESTAMP NOT NULL, "
    "actor TEXT NOT NULL, "
    "event TEXT NOT NULL, "
    "display_args JSON NOT NULL)";

constexpr const char* kInsertActivity =
    "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteActivity = "DELETE FROM activity_cache WHERE id = ?";
constexpr const char* kListActivity =
    "SELECT id, level, log_time, actor, event, display_args FROM activity_cache ORDER BY id ASC LIMIT ?";

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + n, out);
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatLogTime(const ZonedTime& t) {
  using namespace std::chrono;
  const auto local = t.Time + t.Offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (const auto ns = tod.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const auto offMin = duration_cast<minutes>(t.Offset).count();
  const auto absMin = offMin < 0 ? -offMin : offMin;
  out += fmt::format("{}{:02}:{:02}", offMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
  return out;
}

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
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return {};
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
  if (pos != s.size()) return {};
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return {};
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(ns);
  return ZonedTime{local - offset, offset};
}

std::string ActivityCtx::MarshalDisplayArgs() const {
  if (!DisplayArgs) return "null";
  core::json::Json arr = core::json::Json::array();
  for (const auto& a : *DisplayArgs) arr.push_back(a);
  return core::json::Dump(arr);
}

void ActivityCtx::UnmarshalDisplayArgs(const std::string& displayArgs) {
  DisplayArgs.reset();
  auto j = core::json::Parse(displayArgs);
  if (!j || !j->is_array()) return;
  std::vector<std::string> args;
  for (const auto& e : *j) {
    if (!e.is_string()) return;
    args.push_back(e.get<std::string>());
  }
  DisplayArgs = std::move(args);
}

ActivityDbStore::ActivityDbStore() : base_(std::make_unique<BaseDb>()) {}
ActivityDbStore::~ActivityDbStore() = default;

core::Status ActivityDbStore::Init() {
  auto dir = utils::GetDataFolder();
  if (!dir) return core::Fail(dir.error());
  return InitWithPath(*dir + "/activity.db");
}

core::Status ActivityDbStore::InitWithPath(const std::string& path) {
  auto lk = base_->Lock();
  if (base_->IsOpenLocked()) return core::Ok();
  auto conn = BaseDb::Connect(path);
  if (!conn) return core::Fail(conn.error());
  base_->AdoptLocked(std::move(*conn), path);
  auto st = base_->TransactionLocked([&]() -> core::Status {
    base_->ConnLocked().exec(kCreateActivityTable);
    return core::Ok();
  });
  if (!st) base_->CloseLocked();
  return st;
}

core::Status ActivityDbStore::InsertActivityCache(std::span<const ActivityCtx> ctxes) {
  return base_->ExecSql<ActivityCtx>(ctxes, kInsertActivity,
                                     [](SQLite::Statement& s, const ActivityCtx& c) -> core::Status {
                                       s.bind(1, c.Level);
                                       s.bind(2, FormatLogTime(c.LogTime));
                                       s.bind(3, c.Actor);
                                       s.bind(4, c.Event);
                                       s.bind(5, c.MarshalDisplayArgs());
                                       return core::Ok();
                                     });
}

core::Status ActivityDbStore::DeleteActivityCache(std::span<const uint64_t> ids) {
  return base_->ExecSql<uint64_t>(ids, kDeleteActivity, [](SQLite::Statement& s, const uint64_t& id) -> core::Status {
    // Row identifiers are signed 64-bit; a larger value names no row.
    if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      s.bind(1);  // NULL matches nothing
    } else {
      s.bind(1, static_cast<int64_t>(id));
    }
    return core::Ok();
  });
}

core::Result<std::vector<ActivityCtx>> ActivityDbStore::ListActivityCache(int limit) {
  std::vector<ActivityCtx> out;
  auto st = base_->Run<void>([&](SQLite::Database& conn) -> core::Status {
    SQLite::Statement q(conn, kListActivity);
    q.bind(1, limit);
    while (q.executeStep()) {
      ActivityCtx c;
      int64_t id = 0;
      std::string logTime, args;
      core::Status rs = ReadInt64(q.getColumn(0), false, id);
      if (rs) rs = ReadInt(q.getColumn(1), false, c.Level);
      if (rs) rs = ReadText(q.getColumn(2), false, logTime);
      if (rs) rs = ReadText(q.getColumn(3), false, c.Actor);
      if (rs) rs = ReadText(q.getColumn(4), false, c.Event);
      if (rs) rs = ReadText(q.getColumn(5), false, args);
      if (!rs) return core::Fail(core::Wrapf("row error, sql: '{}' ({})", kListActivity, rs.error()));
      c.ID = static_cast<uint64_t>(id);
      c.LogTime = ParseLogTime(logTime);
      c.UnmarshalDisplayArgs(args);
      out.push_back(std::move(c));
    }
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace db
