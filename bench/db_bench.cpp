// Cost of one store write of a user against the bare commit it is built on:
// a WAL transaction with synchronous=NORMAL on a file in a temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include "crypto/protector.h"
#include "db/db.h"
#include "user/context/context.h"

namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plenx-db-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

user::context::UserCtx benchUser(int64_t n) {
  user::context::UserCtx c;
  c.UserID = "user-id-" + std::to_string(n);
  c.Username = "user" + std::to_string(n);
  c.DisplayName = "User " + std::to_string(n);
  c.HashType = "pbkdf2-sha256";
  c.HashMeta = "{\"iterations\":600000}";
  c.SrpVerifier = std::string(512, 'v');
  c.SrpSalt = std::string(32, 's');
  c.UserStatus = "Active";
  c.UID = static_cast<int>(1000 + n % 1000);
  c.GID = 1000;
  c.Privilege = "general";
  c.Version = n;
  return c;
}

// One INSERT committed in its own transaction, nothing else.
void BM_WalNormalCommit(benchmark::State& state) {
  BenchDir dir;
  SQLite::Database conn(dir.File("bare.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn.execAndGet("PRAGMA journal_mode=WAL");
  conn.exec("PRAGMA synchronous=NORMAL");
  conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, payload TEXT NOT NULL)");
  SQLite::Statement ins(conn, "INSERT INTO t (payload) VALUES (?)");
  const std::string payload(600, 'p');
  for (auto _ : state) {
    conn.exec("BEGIN IMMEDIATE");
    ins.bind(1, payload);
    ins.exec();
    ins.reset();
    conn.exec("COMMIT");
  }
}
BENCHMARK(BM_WalNormalCommit);

// One user written to the verifier store as the user synchronisation does it
// (a batch of one: prepare, transaction, insert-or-replace, commit).
void BM_VerifierStoreInsertUser(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.File("verifier.db");
  // An existing file: the one-time access step of a new file is not measured.
  { SQLite::Database create(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  crypto::Protector key;
  db::VerifierDbStore store;
  if (auto st = store.InitWithPath(key, path); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    const auto user = benchUser(n++);
    if (auto st = store.Insert(std::span(&user, 1)); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_VerifierStoreInsertUser);

// The random-key store's user row, with its correlated last_login look-up.
void BM_RandomStoreInsertUser(benchmark::State& state) {
  BenchDir dir;
  db::RandomDbStore store;
  if (auto st = store.InitWithPath(dir.File("random.db")); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    const db::RandomDbUserCtx user{"user-id-" + std::to_string(n), "user" + std::to_string(n), "User", false,
                                   "pbkdf2-sha256", "{}", 0};
    ++n;
    if (auto st = store.InsertUser(std::span(&user, 1)); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RandomStoreInsertUser);

}  // namespace

BENCHMARK_MAIN();
