// Cost of one store write of a user against the bare commit of the same row:
// a WAL transaction with synchronous=NORMAL on a file in a temporary folder,
// into tables made from the schema the store itself created (its indexes
// included), so that the floor pays for the same row and index updates.
// Each round measures store and floor back to back and prints their ratio;
// the summary is the median of the rounds' ratios.
// Run by hand: ./build/bench/db_bench [writes per round] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "bench_support.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "user/context/context.h"

namespace {

using Clock = std::chrono::steady_clock;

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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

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

// A bare WAL connection on `path` with the tables and indexes that the store
// created in `storeFile`.
SQLite::Database floorDatabase(const std::string& storeFile, const std::string& path) {
  SQLite::Database conn(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn.execAndGet("PRAGMA journal_mode=WAL");
  conn.exec("PRAGMA synchronous=NORMAL");
  SQLite::Database store(storeFile, SQLite::OPEN_READONLY);
  SQLite::Statement schema(store, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC");
  while (schema.executeStep()) conn.exec(schema.getColumn(0).getString());
  return conn;
}

// Microseconds per call of `write(n)` over `count` calls, numbered from `first`.
double perWrite(long first, long count, const std::function<void(int64_t)>& write) {
  const auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) write(first + i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
}

struct Pair {
  const char* name;
  std::function<void(int64_t)> store, floor;
  std::vector<double> ratios;
};

}  // namespace

int main(int argc, char** argv) {
  const long writes = argc > 1 ? std::atol(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  BenchDir dir;
  crypto::Protector key;

  // The verifier store: a batch of one, as the user synchronisation writes.
  const std::string verifierPath = dir.File("verifier.db");
  { SQLite::Database create(verifierPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  db::VerifierDbStore verifier;
  if (auto st = verifier.InitWithPath(key, verifierPath); !st) die(st.error().Message());
  SQLite::Database verifierFloor = floorDatabase(verifierPath, dir.File("verifier-floor.db"));
  SQLite::Statement verifierIns(
      verifierFloor,
      "INSERT OR REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, "
      "srp_salt, user_status, uid, gid, totp_key, privilege, version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

  // The random-key store's user row, with its correlated last_login look-up.
  const std::string randomPath = dir.File("random.db");
  db::RandomDbStore random;
  if (auto st = random.InitWithPath(randomPath); !st) die(st.error().Message());
  SQLite::Database randomFloor = floorDatabase(randomPath, dir.File("random-floor.db"));
  SQLite::Statement randomIns(randomFloor,
                              "INSERT OR REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, "
                              "hash_meta, last_login) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                              "COALESCE((SELECT last_login FROM user WHERE userid = ?1), ?7))");

  std::vector<Pair> pairs;
  pairs.push_back(
      {"verifier store insert",
       [&](int64_t n) {
         const auto u = benchUser(n);
         if (auto st = verifier.Insert(std::span(&u, 1)); !st) die(st.error().Message());
       },
       [&](int64_t n) {
         const auto u = benchUser(n);
         verifierFloor.exec("BEGIN IMMEDIATE");
         int i = 1;
         for (const std::string* s : {&u.UserID, &u.Username, &u.DisplayName, &u.HashType, &u.HashMeta,
                                      &u.SrpVerifier, &u.SrpSalt, &u.UserStatus})
           verifierIns.bind(i++, *s);
         verifierIns.bind(i++, static_cast<int64_t>(u.UID));
         verifierIns.bind(i++, static_cast<int64_t>(u.GID));
         verifierIns.bind(i++, u.TOTPKey);
         verifierIns.bind(i++, u.Privilege);
         verifierIns.bind(i++, u.Version);
         verifierIns.exec();
         verifierIns.reset();
         verifierFloor.exec("COMMIT");
       },
       {}});
  pairs.push_back({"random store insert",
                   [&](int64_t n) {
                     const db::RandomDbUserCtx u{"user-id-" + std::to_string(n), "user" + std::to_string(n),
                                                 "User", false, "pbkdf2-sha256", "{}", 0};
                     if (auto st = random.InsertUser(std::span(&u, 1)); !st) die(st.error().Message());
                   },
                   [&](int64_t n) {
                     randomFloor.exec("BEGIN IMMEDIATE");
                     randomIns.bind(1, "user-id-" + std::to_string(n));
                     randomIns.bind(2, "user" + std::to_string(n));
                     randomIns.bind(3, "User");
                     randomIns.bind(4, 0);
                     randomIns.bind(5, "pbkdf2-sha256");
                     randomIns.bind(6, "{}");
                     randomIns.bind(7, int64_t{0});
                     randomIns.exec();
                     randomIns.reset();
                     randomFloor.exec("COMMIT");
                   },
                   {}});

  for (int r = 0; r < rounds; ++r) {
    for (auto& p : pairs) {
      // Both grow their tables by the same rows, so a round compares equal sizes.
      const double store = perWrite(r * writes, writes, p.store);
      const double floor = perWrite(r * writes, writes, p.floor);
      p.ratios.push_back(store / floor);
      std::printf("round %d: %s %.1f us, bare commit %.1f us, ratio %.2f\n", r + 1, p.name, store, floor,
                  store / floor);
    }
  }
  for (const auto& p : pairs) {
    std::printf("median of %d rounds: %s / bare commit %.2fx (", rounds, p.name, bench::Median(p.ratios));
    for (size_t i = 0; i < p.ratios.size(); ++i) std::printf(i ? " %.2f" : "%.2f", p.ratios[i]);
    std::printf(")\n");
  }
  return 0;
}
