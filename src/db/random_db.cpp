// The random-key store: the user rows and random keys that the agent shares,
// through the file, with a component outside this program.
#include <cstdio>

#include <fmt/format.h>

#include "db/base_db.h"
#include "utils/utils.h"

namespace db {

namespace {

// Run at each open, hence IF NOT EXISTS. Usernames are unique without regard to case, so with
// INSERT OR REPLACE a row for u2 named 'Alice' removes an existing u1 named 'alice'. The random
// table holds one row per userid.
constexpr const char* kCreateRandomTables =
    "CREATE TABLE IF NOT EXISTS user ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "fullname TEXT COLLATE NOCASE, "
    "pw_dirty INTEGER NOT NULL, "
    "hash_type TEXT NOT NULL, "
    "hash_meta TEXT NOT NULL, "
    "last_login INTEGER DEFAULT 0 NOT NULL);"
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user (username, fullname);"
    "CREATE TABLE IF NOT EXISTS random ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "value BLOB NOT NULL, "
    "type INTEGER NOT NULL, "
    "algo TEXT NOT NULL);";

// The other writer sets last_login after sign-ins; a directory update must
// not reset it.
constexpr const char* kInsertUser =
    "INSERT OR REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE((SELECT last_login FROM user WHERE userid = ?1), ?7))";

constexpr const char* kSetLastLogin = "UPDATE user SET last_login = ?1 WHERE userid = ?2";

// GetUser reads these columns by position, so a change of order here must be made there too.
constexpr const char* kSelectUser =
    "SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login FROM user";

// Looks the key up by type, not by userid, so a key stored under another name than 'device' is
// found as well.
constexpr const char* kSelectMasterKey = "SELECT value FROM random WHERE type = ?";

// One statement, so a row another process writes meanwhile is never replaced.
constexpr const char* kAddMasterKey =
    "INSERT OR IGNORE INTO random (userid, value, type, algo) "
    "SELECT 'device', ?1, ?2, 'aes-gcm' WHERE NOT EXISTS (SELECT 1 FROM random WHERE type = ?2)";
// The conflict is on the primary key, so the row that gives way is the one stored as 'device'.
constexpr const char* kReplaceMasterKey =
    "INSERT OR REPLACE INTO random (userid, value, type, algo) VALUES ('device', ?1, ?2, 'aes-gcm')";

}  // namespace

RandomDbStore::RandomDbStore() : base_(std::make_unique<BaseDb>()) {}
// Defined here, where BaseDb is a complete type, as unique_ptr needs that to delete it.
RandomDbStore::~RandomDbStore() = default;

core::Status RandomDbStore::Init() {
  auto path = GetRandomDbPath();
  if (!path) return core::Fail(core::Wrapf("failed to init randomeDb ({})", path.error()));
  return InitWithPath(*path);
}

// Holds the lock across the check and the open, so two callers cannot both open the file. On an
// open store it does nothing and succeeds, even if the path differs.
core::Status RandomDbStore::InitWithPath(const std::string& path) {
  auto lk = base_->Lock();
  if (base_->IsOpenLocked()) return core::Ok();
  return openLocked(path);
}

namespace {

// A row of the random table, held in memory between reading the damaged file and filling the fresh
// one.
struct KeyRow {
  std::string userid;
  core::Bytes value;
  int64_t type = 0;
  std::string algo;
};

// The note lies beside the store and holds the name of the damaged copy. openLocked writes it,
// KeysLostIn reads it and ForgetKeysLost removes it, so the loss stays known across restarts.
std::string keysLostNote(const std::string& path) { return path + ".keys-lost"; }

}  // namespace

// The caller must hold the lock. Steps that can fail the open come before AdoptLocked, so a
// failure leaves no half-ready connection in base_; trouble with permissions afterwards is only
// logged.
core::Status RandomDbStore::openLocked(const std::string& path) {
  const bool memory = path == kMemoryDbName;
  std::vector<KeyRow> keys;
  StoreCheck check;
  if (!memory) {
    // The user rows come back with a full synchronisation; the keys come
    // from the sign-in component and only from the file.
    Salvage salvage{.read = [&keys](SQLite::Database* conn, StoreCheck& c) {
      c.keysLost = true;  // until the table has been read to its end
      // The file could not even be opened, so there is nothing to read and keysLost stays true.
      if (conn == nullptr) return;
      SQLite::Statement q(*conn, "SELECT userid, value, type, algo FROM random");
      while (q.executeStep()) {
        const SQLite::Column v = q.getColumn(1);
        const auto* data = static_cast<const uint8_t*>(v.getBlob());
        // The blob pointer is valid only until the statement steps again, so the bytes are copied
        // now.
        keys.push_back({q.getColumn(0).getString(), core::Bytes(data, data + v.getBytes()),
                        q.getColumn(2).getInt64(), q.getColumn(3).getString()});
      }
      // Not reached when a step throws. If the third row lies on a bad page, InspectFile swallows
      // the exception, keys holds two rows and keysLost stays true.
      c.keysLost = false;
    }};
    auto found = InspectFile(path, salvage);
    if (!found) return core::Fail(found.error());
    check = std::move(*found);
  }
  // Also true after a repair, since InspectFile has then moved the damaged file away. It must
  // therefore be worked out after the inspection.
  const bool newlyCreated = !memory && !fileops::Exists(path);
  if (newlyCreated) {
    // The file must exist with owner-only access before SQLite opens it; otherwise SQLite would
    // create it with its own, wider mode.
    if (auto st = fileops::CreateOwnerOnlyFile(path); !st) return core::Fail(st.error());
  }
  auto conn = BaseDb::Connect(path);
  if (!conn) return core::Fail(conn.error());
  try {
    (*conn)->exec(kCreateRandomTables);
  } catch (const std::exception& e) {
    return core::Fail(SqlError(e));
  }
  if (check.damaged) {
    try {
      // All keys go in or none: an exception leaves the block without a commit, and the
      // transaction's destructor rolls back.
      SQLite::Transaction tx(**conn);
      for (const KeyRow& k : keys) {
        // The file is shared with another process. If that one has already written a row for the
        // same userid into the fresh file, its row stays.
        SQLite::Statement ins(**conn, "INSERT OR IGNORE INTO random (userid, value, type, algo) VALUES (?, ?, ?, ?)");
        ins.bind(1, k.userid);
        ins.bind(2, k.value.data(), static_cast<int>(k.value.size()));
        ins.bind(3, k.type);
        ins.bind(4, k.algo);
        ins.exec();
      }
      tx.commit();
      // Counts the rows read from the damaged file, including one that OR IGNORE passed over.
      check.rowsKept = static_cast<int64_t>(keys.size());
    } catch (const std::exception& e) {
      LOG_ERROR(Log(), "Unable to carry the device keys into the fresh '{}' ({})", path,
                logger::Outside(SqlError(e)));
      check.keysLost = true;
    }
    LogRepair(path, check,
              fmt::format("; {} random keys carried over{}; its users come back with the next full synchronisation",
                          check.rowsKept, check.keysLost ? ", the others could not be read" : ""));
    if (check.keysLost) {
      if (auto st = utils::WriteFile(keysLostNote(path), check.movedAside, utils::kWriteFlags, 0600); !st)
        LOG_ERROR(Log(), "Unable to note the lost device keys ({})", st.error());
    }
  }
  base_->AdoptLocked(std::move(*conn), path);
  base_->LastCheckLocked() = check;
  if (!memory) {
    // The order matters: SyncSideFileAccess copies the access of the main file to the side files,
    // so the main file must be set first.
    if (auto st = utils::SetFilePermForCredProvider(path, 0600); !st) {
      LOG_ERROR(Log(), "Failed to change random db to proper permission");
    } else if (auto side = fileops::SyncSideFileAccess(path); !side) {
      LOG_ERROR(Log(), "Failed to change random db to proper permission");
    }
  }
  return core::Ok();
}

// Passes openLocked as the way to open the path, so a later repair salvages keys and sets access
// just as the first open does.
core::Result<StoreCheck> RandomDbStore::CheckAndRepair() {
  return base_->CheckAgain([this](const std::string& path) { return openLocked(path); });
}

StoreCheck RandomDbStore::LastCheck() { return base_->LastCheck(); }

// The lock covers only the copy of the path, not the file read. An empty answer stands for no open
// store, a memory store, or a note that is absent or unreadable.
std::string RandomDbStore::KeysLostIn() {
  std::string path;
  {
    auto lk = base_->Lock();
    path = base_->PathLocked();
  }
  if (path.empty() || path == kMemoryDbName) return "";
  auto note = utils::ReadFileToBytes(keysLostNote(path));
  return note ? *note : "";
}

// Removes only the note; the damaged copy it names stays on disk. A note that is already gone is
// no error.
void RandomDbStore::ForgetKeysLost() {
  std::string path;
  {
    auto lk = base_->Lock();
    path = base_->PathLocked();
  }
  if (!path.empty() && path != kMemoryDbName) std::remove(keysLostNote(path).c_str());
}

core::Status RandomDbStore::InsertUser(std::span<const RandomDbUserCtx> ctxes) {
  return base_->ExecSql<RandomDbUserCtx>(ctxes, kInsertUser,
                                         [](SQLite::Statement& s, const RandomDbUserCtx& c) -> core::Status {
                                           // bindNoCopy leaves SQLite pointing into the caller's
                                           // strings, so the contexts must stay unchanged until
                                           // the statement has run.
                                           s.bindNoCopy(1, c.UserID);
                                           s.bindNoCopy(2, c.Username);
                                           s.bindNoCopy(3, c.FullName);
                                           s.bind(4, c.PwDirty ? 1 : 0);
                                           s.bindNoCopy(5, c.HashType);
                                           s.bindNoCopy(6, c.HashMeta);
                                           // Used only for a user without a row. With 500 stored
                                           // and 0 passed, 500 stays; a new user gets the 0.
                                           s.bind(7, c.LastLogin);
                                           return core::Ok();
                                         });
}

// Only UserID is used. Both deletes share a transaction, so a failure cannot remove the user and
// leave the key behind. An unknown user is not an error.
core::Status RandomDbStore::DeleteUser(const RandomDbUserCtx& ctx) {
  auto lk = base_->Lock();
  if (!base_->IsOpenLocked()) return core::Fail(base_->NotInitializedLocked());
  return base_->TransactionLocked([&]() -> core::Status {
    for (const char* sql : {"DELETE FROM user WHERE userid = ?", "DELETE FROM random WHERE userid = ?"}) {
      SQLite::Statement s(base_->ConnLocked(), sql);
      s.bind(1, ctx.UserID);
      s.exec();
    }
    return core::Ok();
  });
}

core::Result<bool> RandomDbStore::SetLastLogin(const std::string& userID, int64_t when) {
  return base_->RunPrepared<bool>(kSetLastLogin, [&](SQLite::Statement& q) -> core::Result<bool> {
    q.bind(1, when);
    q.bind(2, userID);
    // The count of changed rows, at most one as userid is the primary key. False means there is no
    // such user.
    return q.exec() > 0;
  });
}

core::Result<RandomDbUserCtx> RandomDbStore::GetUser(const std::string& userID, const std::string& username) {
  std::string sql = kSelectUser;
  const std::string* key = nullptr;
  // The userID wins when both are given; the username is then not compared.
  if (!userID.empty()) {
    sql += " WHERE userid = ?";
    key = &userID;
  } else if (!username.empty()) {
    sql += " WHERE username = ?";  // the column compares without regard to case
    key = &username;
  } else {
    return core::Fail(core::Error("need to specify userID or username"));
  }
  return base_->Run<RandomDbUserCtx>([&](SQLite::Database& conn) -> core::Result<RandomDbUserCtx> {
    RandomDbUserCtx c;
    core::Status st;
    try {
      SQLite::Statement q(conn, sql);
      q.bind(1, *key);
      // Returned without the "row error" wrapping, which is kept for rows that exist but cannot be
      // read.
      if (!q.executeStep()) return core::Fail(ErrorUserNotFound());
      int64_t dirty = 0;
      // Each read runs only while the earlier ones succeeded, so the first error is the one
      // reported. The flag is true for fullname alone, the one column here that the schema lets be
      // NULL.
      st = ReadText(q.getColumn(0), false, c.UserID);
      if (st) st = ReadText(q.getColumn(1), false, c.Username);
      if (st) st = ReadText(q.getColumn(2), true, c.FullName);
      if (st) st = ReadInt64(q.getColumn(3), false, dirty);
      if (st) st = ReadText(q.getColumn(4), false, c.HashType);
      if (st) st = ReadText(q.getColumn(5), false, c.HashMeta);
      if (st) st = ReadInt64(q.getColumn(6), false, c.LastLogin);
      c.PwDirty = dirty != 0;
    } catch (const std::exception& e) {
      st = core::Fail(SqlError(e));
    }
    if (!st) return core::Fail(core::Wrapf("row error, sql: '{}' ({})", sql, st.error()));
    return c;
  });
}

core::Result<core::Bytes> RandomDbStore::RandomKeyByMaster() {
  return base_->Run<core::Bytes>([&](SQLite::Database& conn) -> core::Result<core::Bytes> {
    try {
      SQLite::Statement q(conn, kSelectMasterKey);
      q.bind(1, static_cast<int64_t>(EncMaster));
      if (!q.executeStep()) {
        return core::Fail(core::Wrapf("failed to find key, sql '{}' ({})", kSelectMasterKey, ErrorKeyNotFound()));
      }
      const SQLite::Column col = q.getColumn(0);
      const auto* data = static_cast<const uint8_t*>(col.getBlob());
      // Copies the key out while the statement is alive, since the blob's memory goes with it.
      return core::Bytes(data, data + col.getBytes());
    } catch (const std::exception& e) {
      const core::Error cause = SqlError(e);
      return core::Fail(core::Wrapf("row error, sql: '{}' ({})", kSelectMasterKey, cause));
    }
  });
}

core::Result<int64_t> RandomDbStore::CountUsers() {
  return base_->Run<int64_t>([&](SQLite::Database& conn) -> core::Result<int64_t> {
    SQLite::Statement q(conn, "SELECT COUNT(*) FROM user");
    // The result needs no check: a COUNT without GROUP BY yields one row, even for an empty table.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

// Without replace, an existing key of this type is left alone and the answer is false, so the
// caller can tell that its own key was not stored. With replace, the new key takes the 'device'
// row and the answer is true.
core::Result<bool> RandomDbStore::PutRandomKeyByMaster(std::span<const uint8_t> sealed, bool replace) {
  return base_->Run<bool>([&](SQLite::Database& conn) -> core::Result<bool> {
    SQLite::Statement q(conn, replace ? kReplaceMasterKey : kAddMasterKey);
    q.bind(1, sealed.data(), static_cast<int>(sealed.size()));
    q.bind(2, static_cast<int64_t>(EncMaster));
    return q.exec() > 0;
  });
}

}  // namespace db
