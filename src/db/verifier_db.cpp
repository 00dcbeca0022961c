// The verifier store: each directory user's SRP verifier, salt, hash
// parameters, status, privilege and version, for sign-in without the cloud.
#include <algorithm>
#include <cctype>

#include "core/clock.h"
#include "db/base_db.h"
#include "srp/srp.h"
#include "utils/utils.h"

namespace db {

using user::context::UserCtx;

namespace {

constexpr const char* kCreateVerifierTables =
    "CREATE TABLE IF NOT EXISTS user_table ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
    "display_name TEXT COLLATE NOCASE NOT NULL, "
    "hash_type TEXT, "
    "hash_meta TEXT, "
    "srp_verifier TEXT NOT NULL, "
    "srp_salt TEXT NOT NULL, "
    "user_status TEXT NOT NULL, "
    "uid INTEGER, "
    "gid INTEGER, "
    "totp_key TEXT, "
    "privilege TEXT, "
    "version INTEGER, "
    "confirmed_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table (userid);";

constexpr const char* kInsertUser =
    "INSERT OR REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, "
    "srp_salt, user_status, uid, gid, totp_key, privilege, version, confirmed_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The same row written without the directory's word: it keeps the time its
// userid was last confirmed (none for a userid not stored yet).
constexpr const char* kRewriteUser =
    "INSERT OR REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, "
    "srp_salt, user_status, uid, gid, totp_key, privilege, version, confirmed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "(SELECT confirmed_at FROM user_table WHERE userid = ?1))";

constexpr const char* kSelectConfirmedAt = "SELECT confirmed_at FROM user_table WHERE userid = ?";

constexpr const char* kDeleteUser = "DELETE FROM user_table WHERE userid = ?";

constexpr const char* kSelectUsers =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, "
    "totp_key, privilege, version FROM user_table";

core::Status readUser(SQLite::Statement& q, UserCtx& c) {
  core::Status st;
  int i = 0;
  auto text = [&](std::string& out, bool nullable) {
    if (st) st = ReadText(q.getColumn(i), nullable, out);
    ++i;
  };
  auto integer = [&](auto& out, bool nullable) {
    if (st) {
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, int>) {
        st = ReadInt(q.getColumn(i), nullable, out);
      } else {
        st = ReadInt64(q.getColumn(i), nullable, out);
      }
    }
    ++i;
  };
  text(c.UserID, false);
  text(c.Username, false);
  text(c.DisplayName, false);
  text(c.HashType, true);
  text(c.HashMeta, true);
  text(c.SrpVerifier, false);
  text(c.SrpSalt, false);
  text(c.UserStatus, false);
  integer(c.UID, true);
  integer(c.GID, true);
  text(c.TOTPKey, true);
  text(c.Privilege, true);
  integer(c.Version, true);
  return st;
}

}  // namespace

VerifierDbStore::VerifierDbStore() : base_(std::make_unique<BaseDb>()) {}
VerifierDbStore::~VerifierDbStore() = default;

core::Status VerifierDbStore::Init(const crypto::Protector& p) {
  auto path = GetVerifierDbPath();
  if (!path) return core::Fail(core::Wrapf("failed to init verifierDb ({})", path.error()));
  return InitWithPath(p, *path);
}

core::Status VerifierDbStore::InitWithPath(const crypto::Protector& /*p*/, const std::string& path) {
  auto lk = base_->Lock();
  return openLocked(path);
}

core::Status VerifierDbStore::openLocked(const std::string& path) {
  const bool memory = path == kMemoryDbName;
  // A file path's old handle goes first: closing it later could remove the
  // side files of the new file when the caller has deleted the old one.
  if (!memory) base_->CloseLocked();

  StoreCheck check;
  if (!memory) {
    // Nothing to carry over: a full synchronisation refills the store.
    auto found = InspectFile(path, {});
    if (!found) return core::Fail(found.error());
    check = std::move(*found);
    if (check.damaged) LogRepair(path, check, "; its users come back with the next full synchronisation");
  }
  base_->LastCheckLocked() = check;

  const bool newlyCreated = !memory && !fileops::Exists(path);
  auto fail = [&](core::Error err) -> core::Status {
    base_->CloseLocked();
    if (newlyCreated) fileops::RemoveWithSideFiles(path);
    return core::Fail(std::move(err));
  };
  if (!memory) {
    // Before the file exists, so that its side files are born with the grant.
    if (auto st = fileops::ShareFolderForWal(path); !st) {
      if (newlyCreated) return fail(st.error());
      LOG_ERROR(Log(), "Failed to share the verifier db folder with the service account ({})", st.error());
    }
  }
  if (newlyCreated) {
    if (auto st = fileops::CreateOwnerOnlyFile(path); !st) return fail(st.error());
  }

  auto conn = BaseDb::Connect(path);
  if (!conn) return fail(conn.error());
  try {
    (*conn)->exec(kCreateVerifierTables);
  } catch (const std::exception& e) {
    conn->reset();
    return fail(SqlError(e));
  }
  if (newlyCreated) {
    // The service account gets its access before anyone uses the file; the
    // connection is closed meanwhile so the grant covers a quiet file.
    conn->reset();
    base_->CloseLocked();
    if (auto st = fileops::ApplyProxyPermissions(path); !st) return fail(st.error());
    conn = BaseDb::Connect(path);
    if (!conn) return fail(conn.error());
  }
  base_->AdoptLocked(std::move(*conn), path);
  if (!memory) {
    if (auto st = fileops::SyncSideFileAccess(path); !st) {
      LOG_ERROR(Log(), "Failed to align access of verifier db side files ({})", st.error());
    }
  }
  return core::Ok();
}

namespace {

// A verifier outside 1 < v < N lets a client that knows no password sign in.
// Text that is no hexadecimal number (empty: no password set yet) reads as 0
// in the engine, signs nobody in, and is kept as sent.
bool unusableVerifier(const UserCtx& c) {
  std::string_view v = c.SrpVerifier;
  if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }))
    return false;
  return !srp::VerifierInRange(srp::KnownGroups().at(srp::RFC5054Group2048), srp::NumberFromString(c.SrpVerifier));
}

}  // namespace

core::Result<StoreCheck> VerifierDbStore::CheckAndRepair() {
  return base_->CheckAgain([this](const std::string& path) { return openLocked(path); });
}

StoreCheck VerifierDbStore::LastCheck() { return base_->LastCheck(); }

core::Status VerifierDbStore::Insert(std::span<const UserCtx> ctxes) {
  if (std::none_of(ctxes.begin(), ctxes.end(), unusableVerifier)) return insertChecked(ctxes, true);
  // Such a record is not stored, and an older copy of it no longer signs in.
  std::vector<UserCtx> kept, refused;
  for (const UserCtx& c : ctxes) {
    if (unusableVerifier(c)) {
      LOG_ERROR(Log(), "refusing the record of user {}: verifier out of range", c.UserID);
      refused.push_back(c);
    } else {
      kept.push_back(c);
    }
  }
  if (auto st = Delete(refused); !st) return st;
  return insertChecked(kept, true);
}

core::Status VerifierDbStore::insertChecked(std::span<const UserCtx> ctxes, bool confirmed) {
  const int64_t now = core::NowUnix();
  return base_->ExecSql<UserCtx>(ctxes, confirmed ? kInsertUser : kRewriteUser,
                                 [now, confirmed](SQLite::Statement& s, const UserCtx& c) -> core::Status {
    s.bindNoCopy(1, c.UserID);
    s.bindNoCopy(2, c.Username);
    s.bindNoCopy(3, c.DisplayName);
    s.bindNoCopy(4, c.HashType);
    s.bindNoCopy(5, c.HashMeta);
    s.bindNoCopy(6, c.SrpVerifier);
    s.bindNoCopy(7, c.SrpSalt);
    s.bindNoCopy(8, c.UserStatus);
    s.bind(9, c.UID);
    s.bind(10, c.GID);
    s.bindNoCopy(11, c.TOTPKey);
    s.bindNoCopy(12, c.Privilege);
    s.bind(13, static_cast<int64_t>(c.Version));
    if (confirmed) s.bind(14, now);
    return core::Ok();
  });
}

core::Status VerifierDbStore::Rewrite(std::span<const UserCtx> ctxes) { return insertChecked(ctxes, false); }

core::Result<int64_t> VerifierDbStore::ConfirmedAt(const std::string& userid) {
  return base_->RunPrepared<int64_t>(kSelectConfirmedAt, [&](SQLite::Statement& q) -> core::Result<int64_t> {
    q.bind(1, userid);
    if (!q.executeStep()) return core::Fail(ErrorUserNotFound());
    int64_t t = 0;
    if (auto st = ReadInt64(q.getColumn(0), true, t); !st) return core::Fail(st.error());
    return t;
  });
}

core::Status VerifierDbStore::Delete(std::span<const UserCtx> ctxes) {
  return base_->ExecSql<UserCtx>(ctxes, kDeleteUser, [](SQLite::Statement& s, const UserCtx& c) -> core::Status {
    s.bind(1, c.UserID);
    return core::Ok();
  });
}

core::Result<std::vector<UserCtx>> VerifierDbStore::Get(const std::string& userid) {
  std::string sql = kSelectUsers;
  if (!userid.empty()) sql += " WHERE userid = ?";
  std::vector<UserCtx> users;
  auto res = base_->RunPrepared<void>(sql, [&](SQLite::Statement& q) -> core::Status {
    if (!userid.empty()) q.bind(1, userid);
    while (q.executeStep()) {
      UserCtx c;
      if (auto st = readUser(q, c); !st) {
        return core::Fail(core::Wrapf("row error, sql: '{}' ({})", sql, st.error()));
      }
      users.push_back(std::move(c));
    }
    return core::Ok();
  });
  if (!res) return core::Fail(res.error());
  return users;
}

core::Result<UserCtx> VerifierDbStore::GetByUserID(const std::string& userid) {
  auto users = Get(userid);
  if (!users) return core::Fail(users.error());
  if (users->size() != 1) return core::Fail(ErrorUserNotFound());
  return std::move(users->front());
}

core::Result<std::vector<UserCtx>> VerifierDbStore::ListUsers() { return Get(""); }

core::Status AddConfirmationTimes(const std::string& path, int64_t now) {
  if (!fileops::Exists(path)) return core::Ok();  // a new store is made with the column
  try {
    SQLite::Database conn(path, SQLite::OPEN_READWRITE, kBusyTimeoutMs);
    if (!conn.tableExists("user_table")) return core::Ok();
    SQLite::Statement cols(conn, "PRAGMA table_info(user_table)");
    while (cols.executeStep())
      if (cols.getColumn(1).getString() == "confirmed_at") return core::Ok();
    SQLite::Transaction tx(conn);
    conn.exec("ALTER TABLE user_table ADD COLUMN confirmed_at INTEGER");
    SQLite::Statement set(conn, "UPDATE user_table SET confirmed_at = ?");
    set.bind(1, now);
    const int rows = set.exec();
    tx.commit();
    LOG_INFO(Log(), "verifier db: added the confirmation time, {} stored rows confirmed at {}", rows, now);
    return core::Ok();
  } catch (const std::exception& e) {
    // A damaged file has nothing to migrate: the store's own check at
    // opening moves it aside and starts a fresh one with the column.
    if (IsDamage(e)) {
      LOG_WARN(Log(), "verifier db: '{}' is damaged ({}), left to the store's check", path, logger::Outside(SqlError(e)));
      return core::Ok();
    }
    return core::Fail(core::Wrapf("failed to add confirmation times to '{}' ({})", path, SqlError(e)));
  }
}

}  // namespace db
