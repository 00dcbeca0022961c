// What the three stores share: the connection settings, the transaction
// runner, error texts, the process-wide instances and the file paths.
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "crypto/crypto.h"
#include "db/base_db.h"
#include "utils/utils.h"

namespace db {

PLENX_COMPONENT_LOGGER(Log, "lib_db")

const core::Error& ErrorUserNotFound() {
  static const core::Error err("user not found");
  return err;
}

const core::Error& ErrorNotInitialized() {
  static const core::Error err("not initialized");
  return err;
}

const core::Error& ErrorKeyNotFound() {
  static const core::Error err("no rows in result set");
  return err;
}

core::Error SqlError(const std::exception& e) {
  NoteIfDamage(e);
  return core::Error(e.what());
}

namespace {
constexpr const char* kMasked = "******";
}

std::string EntryText(const user::context::UserCtx& c) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", c.UserID, c.Username, c.DisplayName, kMasked,
                     kMasked, kMasked, kMasked, c.UserStatus, c.UID, c.GID, kMasked, c.Privilege, c.Version);
}

std::string EntryText(const RandomDbUserCtx& c) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", c.UserID, c.Username, c.FullName, c.PwDirty, kMasked, kMasked,
                     c.LastLogin);
}

std::string EntryText(const ActivityCtx& c) {
  std::string args = c.DisplayArgs ? fmt::format("[{}]", fmt::join(*c.DisplayArgs, " ")) : "[]";
  return fmt::format("{{{} {} {} {} {} {}}}", c.ID, c.Level, FormatLogTime(c.LogTime), c.Actor, c.Event, args);
}

std::string EntryText(uint64_t id) { return fmt::format("{}", id); }

core::Error BaseDb::NotInitializedLocked() const {
  return core::Error(fmt::format("DB '{}' hasn't been initialized", path_), ErrorNotInitialized());
}

core::Result<std::unique_ptr<SQLite::Database>> BaseDb::Connect(const std::string& path) {
  try {
    // No SQLite mutex on the connection: every use already runs under the
    // store's own lock, and the per-call mutex cost a quarter of a listing.
    auto conn = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
    // WAL: readers never block the writer and a commit is one append; with
    // NORMAL a commit survives a crash of the process, and a power loss can
    // only drop the last commits, never corrupt the file. Reading the mode
    // also proves that the file is a database.
    conn->execAndGet("PRAGMA journal_mode=WAL");
    conn->exec("PRAGMA synchronous=NORMAL");
    // A batch's per-record savepoints keep their undo pages in memory, not
    // in a temporary file written once per record.
    conn->exec("PRAGMA temp_store=MEMORY");
    return conn;
  } catch (const std::exception& e) {
    return core::Fail(SqlError(e));
  }
}

void BaseDb::AdoptLocked(std::unique_ptr<SQLite::Database> conn, std::string path) {
  prepared_.clear();
  db_ = std::move(conn);
  path_ = std::move(path);
}

void BaseDb::CloseLocked() {
  prepared_.clear();
  db_.reset();
}

SQLite::Statement& BaseDb::PreparedLocked(std::string_view sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string text(sql);
    auto stmt = std::make_unique<SQLite::Statement>(*db_, text);
    it = prepared_.emplace(std::move(text), std::move(stmt)).first;
  }
  return *it->second;
}

void BaseDb::ExecLocked(std::string_view sql) {
  SQLite::Statement& s = PreparedLocked(sql);
  struct Reset {
    SQLite::Statement& s;
    ~Reset() { s.tryReset(); }
  } reset{s};
  s.exec();
}

core::Status BaseDb::BeginBatch() {
  std::unique_lock lk(mu_);
  if (!db_) return core::Fail(NotInitializedLocked());
  try {
    ExecLocked("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    const core::Error cause = SqlError(e);
    return core::Fail(core::Wrapf("failed to Begin: {}", cause));
  }
  batchLock_ = std::move(lk);
  batchOwner_.store(std::this_thread::get_id());
  return core::Ok();
}

core::Status BaseDb::EndBatch(bool commit) {
  if (batchOwner_.load() != std::this_thread::get_id()) return core::Fail("no batch of this thread");
  core::Status result;
  if (db_ && sqlite3_get_autocommit(db_->getHandle()) == 0) {
    try {
      ExecLocked(commit ? "COMMIT" : "ROLLBACK");
    } catch (const std::exception& e) {
      const core::Error cause = SqlError(e);
      result = core::Fail(core::Wrapf("failed to end transaction ({})", cause));
      try {
        if (sqlite3_get_autocommit(db_->getHandle()) == 0) ExecLocked("ROLLBACK");
      } catch (const std::exception&) {
        // the connection rolls back by itself when it closes
      }
    }
  }
  batchOwner_.store(std::thread::id{});
  batchLock_.unlock();
  batchLock_ = {};
  return result;
}

// Runs `begin`, then `fn`, with exceptions turned into errors; `begun`
// tells the caller whether there is a transaction or savepoint to end.
static core::Status beginThenRun(const std::function<void()>& begin, const std::function<core::Status()>& fn,
                          bool& begun) {
  try {
    begin();
  } catch (const std::exception& e) {
    const core::Error cause = SqlError(e);
    return core::Fail(core::Wrapf("failed to Begin: {}", cause));
  }
  begun = true;
  try {
    return fn();
  } catch (const std::exception& e) {
    return core::Fail(SqlError(e));
  }
}

// One record inside a batch: a failing record leaves the batch's other
// writes in place.
core::Status BaseDb::savepointLocked(const std::function<core::Status()>& fn, bool oneStatement) {
  bool begun = false;
  core::Status result = beginThenRun(
      [this, oneStatement] {
        // Some errors (a full disk, for one) end the whole transaction; the
        // rest of the batch then starts a new one.
        if (sqlite3_get_autocommit(db_->getHandle()) != 0) ExecLocked("BEGIN IMMEDIATE");
        if (!oneStatement) ExecLocked("SAVEPOINT batch_record");
      },
      fn, begun);
  if (!begun) return result;
  if (!result && sqlite3_get_autocommit(db_->getHandle()) != 0) {
    LOG_ERROR(Log(), "a failed write ended the batch of '{}': its earlier writes are lost", path_);
  }
  if (oneStatement) return result;
  try {
    if (sqlite3_get_autocommit(db_->getHandle()) == 0) {
      if (!result) ExecLocked("ROLLBACK TO batch_record");
      ExecLocked("RELEASE batch_record");
    }
  } catch (const std::exception& e) {
    const core::Error cause = SqlError(e);
    auto err = core::Wrapf("failed to end transaction ({})", cause);
    LOG_ERROR(Log(), "{}", err);
    if (result) result = core::Fail(err);
  }
  return result;
}

core::Status BaseDb::TransactionLocked(const std::function<core::Status()>& fn, bool oneStatement) {
  if (batchOwner_.load() == std::this_thread::get_id()) return savepointLocked(fn, oneStatement);
  bool begun = false;
  // IMMEDIATE takes the write lock up front, so a writer in another process
  // makes us wait (busy time-out) instead of failing halfway.
  core::Status result = beginThenRun([this] { ExecLocked("BEGIN IMMEDIATE"); }, fn, begun);
  if (!begun) return result;
  if (result) {
    try {
      ExecLocked("COMMIT");
      return result;
    } catch (const std::exception& e) {
      // Not committed: report it, and do not leave the transaction open for
      // the next caller.
      const core::Error cause = SqlError(e);
      auto err = core::Wrapf("failed to end transaction ({})", cause);
      LOG_ERROR(Log(), "{}", err);
      result = core::Fail(err);
    }
  }
  try {
    // A failed statement may already have ended the transaction.
    if (sqlite3_get_autocommit(db_->getHandle()) == 0) ExecLocked("ROLLBACK");
  } catch (const std::exception& e) {
    LOG_ERROR(Log(), "failed to end transaction ({})", SqlError(e));
  }
  return result;
}

// ---- paths -------------------------------------------------------------

core::Result<std::string> GetVerifierDbPath() {
  auto dir = utils::GetDataFolder("data");
  if (!dir) return core::Fail(dir.error());
  return *dir + "/verifier.db";
}

core::Result<std::string> GetRandomDbPath() {
  auto dir = utils::GetDataFolder();
  if (!dir) return core::Fail(dir.error());
  return *dir + "/random.db";
}

// ---- process-wide instances --------------------------------------------

VerifierDbStore& VerifierDb() {
  static VerifierDbStore instance;
  return instance;
}

RandomDbStore& RandomDb() {
  static RandomDbStore instance;
  return instance;
}

ActivityDbStore& ActivityDb() {
  static ActivityDbStore instance;
  return instance;
}

}  // namespace db

namespace db {

core::Status ReadText(const SQLite::Column& col, bool nullable, std::string& out) {
  if (col.isNull()) {
    if (!nullable) return core::Fail(core::Errorf("column '{}': NULL is not text", col.getName()));
    out.clear();
    return core::Ok();
  }
  out = col.getString();
  return core::Ok();
}

core::Status ReadInt64(const SQLite::Column& col, bool nullable, int64_t& out) {
  if (col.isNull()) {
    if (!nullable) return core::Fail(core::Errorf("column '{}': NULL is not an integer", col.getName()));
    out = 0;
    return core::Ok();
  }
  if (col.isInteger()) {
    out = col.getInt64();
    return core::Ok();
  }
  if (col.isText()) {
    const std::string text = col.getString();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      out = v;
      return core::Ok();
    }
  }
  return core::Fail(core::Errorf("column '{}': value is not an integer", col.getName()));
}

core::Status ReadInt(const SQLite::Column& col, bool nullable, int& out) {
  int64_t v = 0;
  if (auto st = ReadInt64(col, nullable, v); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return core::Fail(core::Errorf("column '{}': value out of range", col.getName()));
  }
  out = static_cast<int>(v);
  return core::Ok();
}

}  // namespace db

namespace db {

UserBatch::UserBatch() {
  for (BaseDb* b : {VerifierDb().base_.get(), RandomDb().base_.get()}) {
    if (auto st = b->BeginBatch(); st) {
      open_.push_back(b);
    } else {
      // A closed store fails each call on its own, with its own log line.
      LOG_DEBUG(Log(), "batch not started, writes go one by one ({})", st.error());
    }
  }
}

UserBatch::~UserBatch() {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) (void)(*it)->EndBatch(false);
}

bool UserBatch::HoldsVerifierDb() const {
  return std::find(open_.begin(), open_.end(), VerifierDb().base_.get()) != open_.end();
}

core::Status UserBatch::Commit() {
  core::Status first;
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    auto st = (*it)->EndBatch(true);
    if (!st) {
      LOG_ERROR(Log(), "{}", st.error());
      if (first) first = st;
    }
  }
  open_.clear();
  return first;
}

void ReleaseCacheMemory() {
  for (BaseDb* b : {VerifierDb().base_.get(), RandomDb().base_.get()}) {
    auto lk = b->Lock();
    b->ReleaseCacheMemoryLocked();
  }
}

void ResetForTest() {
  (void)TakeCorruptionReport();
  for (BaseDb* b : {VerifierDb().base_.get(), RandomDb().base_.get(), ActivityDb().base_.get()}) {
    auto lk = b->Lock();
    b->CloseLocked();
    b->AdoptLocked(nullptr, "");
  }
}

}  // namespace db
