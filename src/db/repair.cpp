// Checking a store file and moving a damaged one aside, so the agent goes on
// with a fresh file instead of failing every statement across restarts.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "db/base_db.h"

namespace db {

namespace fs = std::filesystem;

namespace {

std::atomic<bool>& corruptionSeen() {
  static std::atomic<bool> seen{false};
  return seen;
}

std::string utcStamp() {
  const std::time_t now = static_cast<std::time_t>(core::NowUnix());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps the newest kDamagedFilesKept moved-aside copies of `path`.
void pruneDamaged(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".damaged-";
  std::vector<fs::path> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal")) copies.push_back(entry.path());
  }
  std::sort(copies.begin(), copies.end());  // the stamp sorts by time
  while (copies.size() > static_cast<size_t>(kDamagedFilesKept)) {
    fs::remove(copies.front(), ec);
    fs::remove(copies.front().string() + "-wal", ec);
    copies.erase(copies.begin());
  }
}

// Moves the file (and its write-ahead log, which belongs to it) aside; the
// shared-memory index is rebuilt by SQLite and only removed.
core::Result<std::string> moveAside(const std::string& path) {
  // Names sort by age: the stamp, then a number above any of the same
  // second (a freed lower one would sort a newer copy first).
  const std::string base = path + ".damaged-" + utcStamp() + "-";
  int next = 1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path(), ec)) {
    const std::string name = entry.path().string();
    if (!name.starts_with(base)) continue;
    next = std::max(next, std::atoi(name.c_str() + base.size()) + 1);
  }
  const std::string aside = fmt::format("{}{:03}", base, next);
  fs::rename(path, aside, ec);
  if (ec) return core::Fail(core::Errorf("unable to move the damaged store '{}' aside ({})", path, ec.message()));
  if (fs::exists(path + "-wal")) fs::rename(path + "-wal", aside + "-wal", ec);
  fs::remove(path + "-shm", ec);
  fs::remove(path + "-journal", ec);
  pruneDamaged(path);
  return aside;
}

}  // namespace

core::Result<std::string> MoveDamagedAside(const std::string& path) { return moveAside(path); }

bool IsDamage(const std::exception& e) {
  const auto* se = dynamic_cast<const SQLite::Exception*>(&e);
  if (se == nullptr) return false;
  const int code = se->getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

void NoteIfDamage(const std::exception& e) {
  if (IsDamage(e) && !corruptionSeen().exchange(true)) {
    LOG_ERROR(Log(), "A store reported damage ({}); the stores are checked", logger::Outside(e.what()));
  }
}

bool TakeCorruptionReport() { return corruptionSeen().exchange(false); }

std::string QuickCheck(SQLite::Database& conn) {
  SQLite::Statement q(conn, "PRAGMA quick_check");
  std::string first;
  while (q.executeStep()) {
    const std::string row = q.getColumn(0).getString();
    if (row == "ok") continue;
    if (first.empty()) first = row;
  }
  return first;
}

core::Result<StoreCheck> InspectFile(const std::string& path, const Salvage& salvage) {
  StoreCheck check;
  if (!fileops::Exists(path)) return check;
  {
    std::unique_ptr<SQLite::Database> conn;
    try {
      // Read-write, so that a write-ahead log left by a crash is replayed
      // before the file is judged.
      conn = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
      check.problem = QuickCheck(*conn);
    } catch (const std::exception& e) {
      if (!IsDamage(e)) return check;  // locked, a folder, no access: the store's own open says so
      check.problem = e.what();
    }
    if (check.problem.empty()) return check;
    check.damaged = true;
    if (salvage.read) {
      try {
        salvage.read(conn.get(), check);
      } catch (const std::exception&) {
        // read keeps what it got before the bad page
      }
    }
  }
  auto aside = moveAside(path);
  if (!aside) return core::Fail(aside.error());
  check.movedAside = *aside;
  return check;
}

void LogRepair(const std::string& path, const StoreCheck& check, std::string_view kept) {
  LOG_ERROR(Log(), "The store '{}' is damaged ({}): kept as '{}' for inspection, continuing with a fresh file{}",
            path, logger::Outside(check.problem), check.movedAside, kept);
}

}  // namespace db
