// The activity cache: the durable queue of activity records waiting for
// upload, oldest first.
#include <map>

#include <fmt/format.h>

#include "db/base_db.h"
#include "utils/utils.h"

namespace db {

namespace {

// AUTOINCREMENT keeps SQLite from handing out the id of a deleted row again, so a late delete by
// id cannot hit a newer record. IF NOT EXISTS lets this run at each open.
constexpr const char* kCreateActivityTable =
    "CREATE TABLE IF NOT EXISTS activity_cache ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "level INTEGER NOT NULL, "
    "log_time TIMESTAMP NOT NULL, "
    "actor TEXT NOT NULL, "
    "event TEXT NOT NULL, "
    "display_args JSON NOT NULL)";

// The id is left out so that SQLite assigns it. The column order must match the bind numbers in
// InsertActivityCache.
constexpr const char* kInsertActivity =
    "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteActivity = "DELETE FROM activity_cache WHERE id = ?";
// Ids grow with each insert, so ascending id is oldest first. ListActivityCache reads the columns
// by position, from 0 to 5, in this order.
constexpr const char* kListActivity =
    "SELECT id, level, log_time, actor, event, display_args FROM activity_cache ORDER BY id ASC LIMIT ?";

}  // namespace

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
  return openLocked(path);
}

namespace {

struct EventRow {
  int64_t level = 0;
  std::string logTime, actor, event, args;
};

// The rows on both sides of a bad page: forwards until it, then backwards.
void readEvents(SQLite::Database& conn, std::map<int64_t, EventRow>& rows, int64_t& seq) {
  for (const char* order : {"ASC", "DESC"}) {
    try {
      SQLite::Statement q(conn, fmt::format("SELECT id, level, log_time, actor, event, display_args FROM "
                                            "activity_cache ORDER BY id {}", order));
      while (q.executeStep()) {
        rows.try_emplace(q.getColumn(0).getInt64(),
                         EventRow{q.getColumn(1).getInt64(), q.getColumn(2).getString(), q.getColumn(3).getString(),
                                  q.getColumn(4).getString(), q.getColumn(5).getString()});
      }
    } catch (const std::exception&) {
      // the bad page: the other direction reads what lies behind it
    }
  }
  try {
    SQLite::Statement q(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'activity_cache'");
    if (q.executeStep()) seq = q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    // identifiers then continue after the highest event kept
  }
}

}  // namespace

core::Status ActivityDbStore::openLocked(const std::string& path) {
  const bool memory = path == kMemoryDbName;
  std::map<int64_t, EventRow> rows;
  int64_t seq = 0;
  StoreCheck check;
  if (!memory) {
    Salvage salvage{.read = [&](SQLite::Database* conn, StoreCheck&) {
      if (conn != nullptr) readEvents(*conn, rows, seq);
    }};
    auto found = InspectFile(path, salvage);
    if (!found) return core::Fail(found.error());
    check = std::move(*found);
    // User names and sign-in events: owner-only, like the other stores. Older
    // versions created the file readable by everyone; narrow it before
    // SQLite gives new side files its mode.
    if (auto st = fileops::CreateOwnerOnlyFile(path); !st) return core::Fail(st.error());
    if (auto st = utils::SetFilePermForCredProvider(path, 0600); !st)
      LOG_ERROR(Log(), "Failed to change activity db to proper permission");
  }
  auto conn = BaseDb::Connect(path);
  if (!conn) return core::Fail(conn.error());
  base_->AdoptLocked(std::move(*conn), path);
  auto st = base_->TransactionLocked([&]() -> core::Status {
    base_->ConnLocked().exec(kCreateActivityTable);
    if (!check.damaged) return core::Ok();
    // Under their identifiers, so the uploader's order and "never reused" hold.
    SQLite::Statement ins(base_->ConnLocked(),
                          "INSERT INTO activity_cache (id, level, log_time, actor, event, display_args) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& [id, r] : rows) {
      ins.bind(1, id);
      ins.bind(2, r.level);
      ins.bind(3, r.logTime);
      ins.bind(4, r.actor);
      ins.bind(5, r.event);
      ins.bind(6, r.args);
      ins.exec();
      ins.reset();
    }
    if (seq > 0) {
      SQLite::Statement up(base_->ConnLocked(),
                           "UPDATE sqlite_sequence SET seq = MAX(seq, ?1) WHERE name = 'activity_cache'");
      up.bind(1, seq);
      if (up.exec() == 0) {
        SQLite::Statement add(base_->ConnLocked(),
                              "INSERT INTO sqlite_sequence (name, seq) VALUES ('activity_cache', ?1)");
        add.bind(1, seq);
        add.exec();
      }
    }
    return core::Ok();
  });
  if (!st) {
    base_->CloseLocked();
    return st;
  }
  if (check.damaged) {
    check.rowsKept = static_cast<int64_t>(rows.size());
    LogRepair(path, check, fmt::format("; {} events carried over", check.rowsKept));
  }
  base_->LastCheckLocked() = check;
  if (!memory) {
    if (auto side = fileops::SyncSideFileAccess(path); !side)
      LOG_ERROR(Log(), "Failed to change activity db to proper permission");
  }
  return st;
}

core::Status ActivityDbStore::Reopen() {
  auto lk = base_->Lock();
  const std::string path = base_->PathLocked();
  if (path.empty()) return core::Fail(base_->NotInitializedLocked());
  // Closed first: SQLite shares a file's WAL index between the connections
  // of a process, and the old one's read-only mapping would carry over.
  base_->CloseLocked();
  auto conn = BaseDb::Connect(path);
  if (!conn) return core::Fail(conn.error());  // closed; the next Reopen tries again
  base_->AdoptLocked(std::move(*conn), path);
  return core::Ok();
}

core::Result<StoreCheck> ActivityDbStore::CheckAndRepair() {
  return base_->CheckAgain([this](const std::string& path) { return openLocked(path); });
}

StoreCheck ActivityDbStore::LastCheck() { return base_->LastCheck(); }

// The record's own ID is not stored. Time and arguments go in as text, made by FormatLogTime and
// MarshalDisplayArgs, whose counterparts in ListActivityCache read them back.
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

// Rows stay in the table until DeleteActivityCache is given their ids, so a caller that lists
// without deleting gets the same batch again.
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
      // Each read runs only if the one before succeeded, so `rs` keeps the first error. One such
      // row fails the whole listing.
      if (rs) rs = ReadInt(q.getColumn(1), false, c.Level);
      if (rs) rs = ReadText(q.getColumn(2), false, logTime);
      if (rs) rs = ReadText(q.getColumn(3), false, c.Actor);
      if (rs) rs = ReadText(q.getColumn(4), false, c.Event);
      if (rs) rs = ReadText(q.getColumn(5), false, args);
      if (!rs) return core::Fail(core::Wrapf("row error, sql: '{}' ({})", kListActivity, rs.error()));
      c.ID = static_cast<uint64_t>(id);
      // An unreadable time or argument text is no error: it becomes the zero time or empty
      // arguments, and the row is still listed and can be deleted.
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
