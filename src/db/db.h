#pragma once
// The agent's three SQLite stores: the verifier store (data/verifier.db),
// the random-key store (random.db) and the activity cache (activity.db).
//
// Every store starts closed; every operation on a closed store fails with
// "DB '<path>' hasn't been initialized". A batch write is one transaction:
// all entries or none. Values reach SQL only as bound parameters. Error texts
// never carry secret values (hash type/parameters, SRP verifier and salt,
// TOTP key are shown as "******").
//
// Any thread may call any operation. Each store serialises its operations on
// one connection of its own; SQLite serialises against other processes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "crypto/protector.h"
#include "user/context/context.h"

namespace db {

class BaseDb;  // private: connection, lock and the batch writer

// "user not found"
const core::Error& ErrorUserNotFound();
// In the cause chain of every operation on a store that is not open.
const core::Error& ErrorNotInitialized();
// In the cause chain when the random-key store holds no key row of the kind asked for.
const core::Error& ErrorKeyNotFound();

// ---- checking and repair -----------------------------------------------
//
// Opening a file store checks it (PRAGMA quick_check, or SQLite calling the
// file malformed or no database). A damaged file is moved aside as
// "<file>.damaged-<UTC time>-<n>" (its -wal beside it; at most kDamagedFilesKept
// per store, the oldest removed) and a fresh file takes its place: the
// verifier store starts empty, the random-key store keeps the keys it could
// read (its user rows come back with the next full synchronisation), the
// activity cache keeps the events it could read, under their identifiers.

inline constexpr int kDamagedFilesKept = 3;

// What the last opening of a store found and did.
struct StoreCheck {
  bool damaged = false;
  std::string problem;     // SQLite's words about the damage
  std::string movedAside;  // where the damaged file went
  int64_t rowsKept = 0;    // random: key rows, activity: events carried over
  bool keysLost = false;   // random: the damaged file's keys could not be read
};

// Moves a store file that cannot be used aside as described above; returns
// its new name.
core::Result<std::string> MoveDamagedAside(const std::string& path);

// True once after any statement of any store failed because the file is
// damaged (SQLITE_CORRUPT, SQLITE_NOTADB); the call clears it.
bool TakeCorruptionReport();


// ---- verifier store ----------------------------------------------------

class VerifierDbStore {
 public:
  VerifierDbStore();
  ~VerifierDbStore();
  VerifierDbStore(const VerifierDbStore&) = delete;
  VerifierDbStore& operator=(const VerifierDbStore&) = delete;

  // Opens data/verifier.db. The key is not used by the store: the file is an
  // ordinary SQLite database protected by its access list.
  core::Status Init(const crypto::Protector& p);
  // Opens the store at `path` (replacing an earlier handle). A new file gets
  // the service account's access before it is used; if that fails the new
  // file is removed again and the store stays closed.
  core::Status InitWithPath(const crypto::Protector& p, const std::string& path);

  // Inserts or replaces each user (same userid, or same name ignoring case).
  // A record whose verifier is set but not 1 < v < N is refused: logged, not
  // stored, and any stored copy with its userid removed. These are the
  // directory's records: each row's confirmation time becomes now
  // (core::SystemClock()).
  core::Status Insert(std::span<const user::context::UserCtx> ctxes);
  // Writes rows the directory did not just send (stored rows that follow a
  // local account): like Insert, but each keeps the confirmation time its
  // userid has, none for a userid not stored.
  core::Status Rewrite(std::span<const user::context::UserCtx> ctxes);
  // When the directory last confirmed the user's row, in seconds since
  // 1970-01-01 UTC (0: never); ErrorUserNotFound without a row.
  core::Result<int64_t> ConfirmedAt(const std::string& userid);
  // Deletes each user by UserID; unknown IDs are no error.
  core::Status Delete(std::span<const user::context::UserCtx> ctxes);
  // The user with that ID, or every user when `userid` is empty; no order.
  // A row that cannot be read ends the list with the error.
  core::Result<std::vector<user::context::UserCtx>> Get(const std::string& userid);
  // Exactly one user, else ErrorUserNotFound.
  core::Result<user::context::UserCtx> GetByUserID(const std::string& userid);
  core::Result<std::vector<user::context::UserCtx>> ListUsers();

  // Checks the open store again; a damaged file is moved aside and the store
  // reopened empty. Fails when the store is closed or cannot be reopened.
  core::Result<StoreCheck> CheckAndRepair();
  // What the last opening found.
  StoreCheck LastCheck();

 private:
  friend void ResetForTest();
  friend void ReleaseCacheMemory();
  friend class UserBatch;
  core::Status insertChecked(std::span<const user::context::UserCtx> ctxes, bool confirmed);
  core::Status openLocked(const std::string& path);
  std::unique_ptr<BaseDb> base_;
};

core::Result<std::string> GetVerifierDbPath();

// The migration of a verifier store file written before rows kept their
// confirmation time: adds the column, and every row takes `now`. A missing
// file or table, or a column already there (a step cut short after its
// commit), changes nothing. Never creates the file.
core::Status AddConfirmationTimes(const std::string& path, int64_t now);

// ---- random-key store --------------------------------------------------

enum EncType : int64_t { EncMaster = 1, EncUser = 2 };

struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;
  std::string HashType;  // secret in texts
  std::string HashMeta;  // secret in texts
  int64_t LastLogin = 0;

  bool operator==(const RandomDbUserCtx&) const = default;
};

class RandomDbStore {
 public:
  RandomDbStore();
  ~RandomDbStore();
  RandomDbStore(const RandomDbStore&) = delete;
  RandomDbStore& operator=(const RandomDbStore&) = delete;

  // Opens random.db in the data folder.
  core::Status Init();
  // Opens the store at `path`; success without effect when already open.
  core::Status InitWithPath(const std::string& path);

  // Inserts or replaces each row; a stored last_login of the same userid is
  // kept. A row of another ID with the same name (ignoring case) is replaced.
  core::Status InsertUser(std::span<const RandomDbUserCtx> ctxes);
  // Deletes the user row and the random row of ctx.UserID in one transaction.
  core::Status DeleteUser(const RandomDbUserCtx& ctx);
  // Sets the user row's last_login to `when` (seconds since 1970); true
  // when a row of `userID` was there to change.
  core::Result<bool> SetLastLogin(const std::string& userID, int64_t when);
  // By user ID when given, else by name ignoring case. No row gives
  // ErrorUserNotFound; both empty gives "need to specify userID or username".
  core::Result<RandomDbUserCtx> GetUser(const std::string& userID, const std::string& username);
  // The sealed value of the master-type random entry.
  core::Result<core::Bytes> RandomKeyByMaster();
  // How many user rows are stored.
  core::Result<int64_t> CountUsers();
  // Stores `sealed` as the device's master-type random entry. Without
  // `replace` an existing master-type entry (whoever wrote it) is kept and
  // the result is false; true when `sealed` was written.
  core::Result<bool> PutRandomKeyByMaster(std::span<const uint8_t> sealed, bool replace);

  // As VerifierDbStore's; the readable keys are carried over.
  core::Result<StoreCheck> CheckAndRepair();
  StoreCheck LastCheck();
  // The moved-aside file whose keys could not be read, noted beside the
  // store ("random.db.keys-lost") when that happened; empty when there is
  // none. While it is set no new device random key may be made: the key
  // the sign-in component relies on would be replaced without a word.
  std::string KeysLostIn();
  // Removes the note: a device key is stored again, or an administrator
  // accepted a new one by removing the file.
  void ForgetKeysLost();

 private:
  friend void ResetForTest();
  friend void ReleaseCacheMemory();
  friend class UserBatch;
  core::Status openLocked(const std::string& path);
  std::unique_ptr<BaseDb> base_;
};

core::Result<std::string> GetRandomDbPath();

// One directory answer's writes to the verifier store and the random-key
// store, in one transaction per store. While it is open, the thread that
// made it runs its calls on VerifierDb() and RandomDb() inside it: each
// write call is a savepoint (it fails alone, all its entries or none, and
// leaves the batch's other writes in place) and reads see the batch's
// writes; other threads' calls on these two stores wait until it ends.
// Commit makes the writes durable; a batch destroyed uncommitted rolls them
// back. A store that is closed (or cannot begin) is simply left out: calls
// on it behave as without a batch. Make it on the stack of one thread.
class UserBatch {
 public:
  UserBatch();
  ~UserBatch();
  UserBatch(const UserBatch&) = delete;
  UserBatch& operator=(const UserBatch&) = delete;
  // Ends the batch; the first failure is returned (that store's writes of
  // this batch are lost).
  core::Status Commit();
  // Whether the verifier store is in the batch (its write lock held since
  // the batch began), so no other connection has changed it meanwhile.
  bool HoldsVerifierDb() const;

 private:
  std::vector<BaseDb*> open_;
};

// Empties the page caches of the verifier and random-key stores (SQLite
// reads pages again as it needs them). For after a large batch: the pages
// it cached, allocated while the batch's records came and went, would keep
// the freed records' memory from going back to the system.
void ReleaseCacheMemory();

// ---- activity cache ----------------------------------------------------

enum ActivityLevel : int { InfoActivityLevel = 0, WarningActivityLevel = 1, ErrorActivityLevel = 2 };

// A point in time with the zone offset it was recorded in. The default value
// is the "zero time" that unreadable stored texts read as.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Time{};  // the instant
  std::chrono::seconds Offset{0};                           // east of UTC

  bool IsZero() const { return Time.time_since_epoch().count() == 0 && Offset.count() == 0; }
  bool operator==(const ZonedTime&) const = default;
};

// Stored form: "2024-05-06 07:08:09.5+02:00" (local wall time of the zone,
// fraction without trailing zeros, none when zero).
std::string FormatLogTime(const ZonedTime& t);
// The instant and offset of a stored text; anything else gives the zero time.
ZonedTime ParseLogTime(const std::string& text);

struct ActivityCtx {
  uint64_t ID = 0;  // assigned by the store; ignored on insertion
  int Level = InfoActivityLevel;
  ZonedTime LogTime;
  std::string Actor;
  std::string Event;
  // nullopt is stored as JSON null, an empty list as [].
  std::optional<std::vector<std::string>> DisplayArgs;

  // The JSON array text of DisplayArgs ("null" without a list).
  std::string MarshalDisplayArgs() const;
  // Fills DisplayArgs from JSON text; anything but an array of strings
  // leaves it empty (nullopt) and is not reported.
  void UnmarshalDisplayArgs(const std::string& displayArgs);

  bool operator==(const ActivityCtx&) const = default;
};

class ActivityDbStore {
 public:
  ActivityDbStore();
  ~ActivityDbStore();
  ActivityDbStore(const ActivityDbStore&) = delete;
  ActivityDbStore& operator=(const ActivityDbStore&) = delete;

  // Opens activity.db in the data folder.
  core::Status Init();
  // Opens the store at `path`; success without effect when already open.
  core::Status InitWithPath(const std::string& path);
  // A new connection to the store's file in place of the current one:
  // SQLite opens a file on a read-only folder read-only, and such a
  // connection stays so after the folder is writable again. When the open
  // fails the store stays closed until a later Reopen succeeds.
  core::Status Reopen();

  // Appends the records in order; identifiers grow and are never reused.
  core::Status InsertActivityCache(std::span<const ActivityCtx> ctxes);
  // Deletes the rows with these identifiers; unknown ones are no error.
  core::Status DeleteActivityCache(std::span<const uint64_t> ids);
  // The oldest rows (ascending ID), at most `limit`. A row that cannot be
  // read ends the list with the error.
  core::Result<std::vector<ActivityCtx>> ListActivityCache(int limit);

  // As VerifierDbStore's; the readable events are carried over.
  core::Result<StoreCheck> CheckAndRepair();
  StoreCheck LastCheck();

 private:
  friend void ResetForTest();
  core::Status openLocked(const std::string& path);
  std::unique_ptr<BaseDb> base_;
};

// ---- process-wide instances --------------------------------------------

// Created closed on first use; live for the process.
VerifierDbStore& VerifierDb();
RandomDbStore& RandomDb();
ActivityDbStore& ActivityDb();

// Test-only: closes the three instances (they are closed stores afterwards)
// and clears the corruption report.
// No other thread may be using them.
void ResetForTest();

}  // namespace db
