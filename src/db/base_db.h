#pragma once
// The connection every store embeds, its lock and the batch writer.
// Private to the db module: SQLiteCpp and its exceptions stay in here.
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/error.h"
#include "db/db.h"
#include "logger/logger.h"

namespace db {

logger::Logger& Log();

// The shared in-memory connection name; never gets file access applied.
inline constexpr const char* kMemoryDbName = "file::memory:?cache=shared";
// How long a writer waits for a lock held by the other process sharing the file.
inline constexpr int kBusyTimeoutMs = 5000;

// An exception from SQLiteCpp (or the standard library) as an error value.
core::Error SqlError(const std::exception& e);

// Entries as they appear in error texts; secret fields as "******".
std::string EntryText(const user::context::UserCtx& ctx);
std::string EntryText(const RandomDbUserCtx& ctx);
std::string EntryText(const ActivityCtx& ctx);
std::string EntryText(uint64_t id);

// OS side of opening a file-backed store (db_<os>.cpp).
namespace fileops {
bool Exists(const std::string& path);
// Creates an empty file readable by the owner only (SQLite treats it as an
// empty database and gives its side files the same mode).
core::Status CreateOwnerOnlyFile(const std::string& path);
// Removes the file and its side files.
void RemoveWithSideFiles(const std::string& path);
// Gives the side files that exist now the access list of the database file.
core::Status SyncSideFileAccess(const std::string& path);
// Gives the service account what WAL needs in the folder of `path`: an entry
// on the folder (create and remove side files) and a default entry (side
// files the agent creates are open to it); other users still get nothing.
core::Status ShareFolderForWal(const std::string& path);
// Shares the file with the service account (certificate, then access entry).
// This and ShareFolderForWal are share.cpp, through the crypto module's seam,
// over the two per-platform steps below.
core::Status ApplyProxyPermissions(const std::string& path);
// The folder of `path` ("." when it names none).
std::string FolderOf(const std::string& path);
// Before the service account's default entry goes on folder `dir`: an empty
// default list starts from the owner alone (Linux), so that only that
// account is added to the side files made there later. Nothing on Windows,
// where they inherit the folder's entries.
core::Status DefaultsFromOwnerOnly(const std::string& dir);
}  // namespace fileops

// ---- checking (repair.cpp) ---------------------------------------------

// Whether `e` says the file itself is damaged.
bool IsDamage(const std::exception& e);
// Raises the corruption report (TakeCorruptionReport) when `e` is damage.
void NoteIfDamage(const std::exception& e);
// "" when PRAGMA quick_check finds the open database sound, else its first
// finding. Throws what SQLite throws (a damaged page may).
std::string QuickCheck(SQLite::Database& conn);

// Reads what a store can keep from a damaged file (may throw; notes what
// it kept or lost in the check); the store writes it into the fresh file.
struct Salvage {
  std::function<void(SQLite::Database*, StoreCheck&)> read;  // null: the file did not open
};

// Checks the existing file at `path` on a connection of its own. Damaged:
// salvages what `read` keeps, moves the file aside and returns what it
// found; sound, missing, or failing for another reason (that the store's
// own open reports): damaged is false. Fails only when the damaged file
// cannot be moved aside.
core::Result<StoreCheck> InspectFile(const std::string& path, const Salvage& salvage);
// Logs what InspectFile did, at error level.
void LogRepair(const std::string& path, const StoreCheck& check, std::string_view kept);

class BaseDb {
 public:
  // A fill function binds one entry's values to the prepared statement; the
  // batch writer executes it. It may throw SQLite exceptions or fail.
  template <typename T>
  using FillStmtFn = std::function<core::Status(SQLite::Statement&, const T&)>;

  BaseDb() = default;
  BaseDb(const BaseDb&) = delete;
  BaseDb& operator=(const BaseDb&) = delete;

  // The store's lock: held for the whole run of every operation. The thread
  // that holds an open batch already owns it and gets an empty guard.
  std::unique_lock<std::mutex> Lock() {
    if (batchOwner_.load() == std::this_thread::get_id()) return {};
    return std::unique_lock(mu_);
  }

  // A batch keeps the lock and one write transaction open across many
  // operations of the calling thread; its transactions become savepoints.
  // Fails (and holds nothing) when the store is closed or BEGIN fails.
  core::Status BeginBatch();
  // Commits (or rolls back) and releases the lock; only the owner calls it.
  core::Status EndBatch(bool commit);

  // Checks the open store's file again: `open` (the store's own opening of
  // a path with the lock held, which checks the file first and repairs what
  // it must) runs on the current path; what the check found.
  template <typename Open>
  core::Result<StoreCheck> CheckAgain(Open&& open) {
    auto lk = Lock();
    if (!IsOpenLocked()) return core::Fail(NotInitializedLocked());
    const std::string path = PathLocked();
    CloseLocked();
    if (auto st = open(path); !st) return core::Fail(st.error());
    return LastCheckLocked();
  }
  StoreCheck LastCheck() {
    auto lk = Lock();
    return LastCheckLocked();
  }

  // --- with the lock held ---
  bool IsOpenLocked() const { return db_ != nullptr; }
  // Frees the connection's unused cached pages.
  void ReleaseCacheMemoryLocked() {
    if (db_) sqlite3_db_release_memory(db_->getHandle());
  }
  StoreCheck& LastCheckLocked() { return lastCheck_; }
  const std::string& PathLocked() const { return path_; }
  core::Error NotInitializedLocked() const;
  // Opens a connection with the store settings (WAL, synchronous NORMAL,
  // busy time-out). Does not touch the current one.
  static core::Result<std::unique_ptr<SQLite::Database>> Connect(const std::string& path);
  void AdoptLocked(std::unique_ptr<SQLite::Database> conn, std::string path);
  void CloseLocked();
  SQLite::Database& ConnLocked() { return *db_; }
  // The connection's prepared statement for `sql`, made on first use and kept
  // until the connection closes (a store writes the same few statements for
  // every user). Throws like SQLite::Statement.
  SQLite::Statement& PreparedLocked(std::string_view sql);
  // Executes a statement that returns no rows through the prepared cache
  // (transaction control runs for every transaction and savepoint).
  void ExecLocked(std::string_view sql);
  // Runs `fn` in one write transaction: committed when it succeeds, rolled
  // back otherwise. A commit that fails is rolled back and returned. Inside
  // a batch it is a savepoint: released or rolled back alone. `oneStatement`
  // says fn writes with a single statement, which needs no savepoint: SQLite
  // backs a failing statement out alone and keeps the transaction.
  core::Status TransactionLocked(const std::function<core::Status()>& fn, bool oneStatement = false);

  // Runs `fn(connection)` under the lock; fails when closed. SQLite
  // exceptions thrown by `fn` are returned as errors.
  template <typename R, typename Fn>
  core::Result<R> Run(Fn&& fn) {
    auto lk = Lock();
    if (!db_) return core::Fail(NotInitializedLocked());
    try {
      return fn(*db_);
    } catch (const std::exception& e) {
      return core::Fail(SqlError(e));
    }
  }

  // Makes a prepared statement ready for its next use: reset (which reports
  // the last step's error again; callers already have it) and unbound.
  static void ResetStatement(SQLite::Statement& s) {
    s.tryReset();
    try {
      s.clearBindings();
    } catch (const std::exception&) {
      // cannot fail once reset
    }
  }

  // Runs `fn(statement)` on the prepared statement for `sql` under the lock;
  // the statement is reset and its bindings cleared afterwards.
  template <typename R, typename Fn>
  core::Result<R> RunPrepared(std::string_view sql, Fn&& fn) {
    auto lk = Lock();
    if (!db_) return core::Fail(NotInitializedLocked());
    SQLite::Statement* stmt = nullptr;
    try {
      stmt = &PreparedLocked(sql);
      struct Reset {
        SQLite::Statement& s;
        ~Reset() { ResetStatement(s); }
      } reset{*stmt};
      return fn(*stmt);
    } catch (const std::exception& e) {
      return core::Fail(SqlError(e));
    }
  }

  // Binds and executes `sql` once per entry, in order, in one transaction.
  // The first failing entry ends the batch and rolls everything back. The
  // bindings are cleared after each entry's step, so `fill` may bind an
  // entry's strings without copying them.
  template <typename T>
  core::Status ExecSql(std::span<const T> entries, std::string_view sql, const FillStmtFn<T>& fill) {
    auto lk = Lock();
    if (!db_) return core::Fail(NotInitializedLocked());
    SQLite::Statement* stmt = nullptr;
    try {
      stmt = &PreparedLocked(sql);
    } catch (const std::exception& e) {
      const core::Error cause = SqlError(e);
      return core::Fail(core::Wrapf("failed to prepare statement: '{}' ({})", sql, cause));
    }
    auto writeAll = [&]() -> core::Status {
      for (const T& entry : entries) {
        core::Status st;
        try {
          st = fill(*stmt, entry);
          if (st) stmt->exec();
        } catch (const std::exception& e) {
          st = core::Fail(SqlError(e));
        }
        ResetStatement(*stmt);
        if (!st) {
          const std::string shown = EntryText(entry);
          return core::Fail(
              core::Wrapf("fill statement failed, sql: '{}', entry: {} ({})", sql, shown, st.error()));
        }
      }
      return core::Ok();
    };
    // One entry is one statement: inside a batch it needs no savepoint.
    return TransactionLocked(writeAll, entries.size() == 1);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;  // guarded by mu_
  // Statements of db_, destroyed before it; guarded by mu_.
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> prepared_;
  std::string path_;                      // guarded by mu_
  StoreCheck lastCheck_;                  // guarded by mu_
  // The thread holding an open batch (and with it mu_), else none.
  std::atomic<std::thread::id> batchOwner_{};
  std::unique_lock<std::mutex> batchLock_;  // owned by batchOwner_
  core::Status savepointLocked(const std::function<core::Status()>& fn, bool oneStatement);
};

}  // namespace db

namespace db {

// Column readers for rows another process may have written: NULL is read as
// empty only where the schema allows it, and an integer column must hold an
// integer (or its decimal text).
core::Status ReadText(const SQLite::Column& col, bool nullable, std::string& out);
core::Status ReadInt64(const SQLite::Column& col, bool nullable, int64_t& out);
core::Status ReadInt(const SQLite::Column& col, bool nullable, int& out);

}  // namespace db
