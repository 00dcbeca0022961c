// Applying one "user" answer of 10,000 new users with User::Handle on real
// store files, beside a plain program's same work in one run: the answer
// parsed whole with nlohmann/json, each record's stored row looked up by
// its ID, the rows committed in one SQLite WAL transaction per store; then the same answer
// when 100 of the users have local accounts on a fixture accounts root
// (real shadow-utils). Then, on stores that hold the 10,000 users: the
// answer again with nothing to change when every user has a local account,
// beside the same without accounts; and a sign-in's one-user answer applied
// while 300 records of a 10,000-user answer change local accounts, beside
// the same on an idle agent. Run by hand:
// ./build/bench/directory_sync_bench [rounds]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/json.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "handler/user.h"
#include "logger/logger.h"
#include "user/platform/platform.h"
#include "user/user.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUsers = 10000;
constexpr int kLocal = 100;

std::string userName(int i) { return "user" + std::to_string(i); }

// `changed` of the users (the first ones) carry a new full name.
std::string answer(int changed = 0) {
  std::string out = R"({"notFound":null,"forbidden":null,"users":[)";
  const std::string verifier(512, 'a'), salt = "00112233445566778899aabbccddeeff";
  for (int i = 0; i < kUsers; ++i) {
    out += (i ? "," : "") + std::string(R"({"id":"u-)") + std::to_string(i) + R"(","username":")" + userName(i) +
           R"(","displayName":")" + (i < changed ? "Renamed " : "User ") + std::to_string(i) + R"(","hashType":"sha256","hashMeta":"","srpVerifier":")" +
           verifier + R"(","srpSalt":")" + salt +
           R"(","userStatus":"Active","uid":0,"gid":0,"totpKey":"","privilege":"general","version":1})";
  }
  return out + R"(],"idType":"ID"})";
}

// An accounts root with `n` ordinary accounts user0..user{n-1}.
void makeAccounts(const fs::path& root, int n) {
  std::vector<bench::Account> accounts;
  for (int i = 0; i < n; ++i) accounts.push_back({userName(i), "User " + std::to_string(i)});
  bench::WriteAccounts(root, accounts, 2000);
}

void openStores(const fs::path& dir, crypto::Protector& key) {
  db::ResetForTest();
  fs::create_directories(dir);
  if (!db::VerifierDb().InitWithPath(key, (dir / "verifier.db").string()) ||
      !db::RandomDb().InitWithPath((dir / "random.db").string()) ||
      !db::ActivityDb().InitWithPath((dir / "activity.db").string())) {
    std::fprintf(stderr, "cannot open the stores in %s\n", dir.c_str());
    std::exit(1);
  }
}

struct Applied {
  double parse = 0;  // the read worker's share
  double handle = 0;
  double total() const { return parse + handle; }
};

Applied applyAnswer(const std::string& payload) {
  handler::User h;
  const auto t0 = Clock::now();
  // Parsed here as the conversation parses each envelope, inside the time.
  auto data = core::json::Parse(payload);
  if (!data) std::exit(1);
  const auto t1 = Clock::now();
  h.Handle(*data);
  return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(Clock::now() - t1).count()};
}

int64_t stored() {
  auto users = db::VerifierDb().ListUsers();
  return users ? static_cast<int64_t>(users->size()) : -1;
}

std::string text(const nlohmann::json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The same work in a plain program: parse the answer whole (nlohmann/json),
// look each record's stored row up by its ID, then write the rows into
// tables of the same shape, one transaction per file.
double bareCommits(const fs::path& dir, const std::string& payload) {
  fs::create_directories(dir);
  SQLite::Database v((dir / "v.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  SQLite::Database r((dir / "r.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  for (auto* c : {&v, &r}) {
    c->execAndGet("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=NORMAL");
  }
  v.exec("CREATE TABLE user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
         "display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, "
         "srp_salt TEXT NOT NULL, user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, "
         "privilege TEXT, version INTEGER); CREATE INDEX user_table_userid_idx ON user_table (userid);");
  r.exec("CREATE TABLE user (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
         "fullname TEXT COLLATE NOCASE, pw_dirty INTEGER NOT NULL, hash_type TEXT NOT NULL, hash_meta TEXT NOT NULL, "
         "last_login INTEGER DEFAULT 0 NOT NULL); CREATE INDEX user_name_idx ON user (username, fullname);");
  const auto t0 = Clock::now();
  const nlohmann::json tree = nlohmann::json::parse(payload);
  const auto& users = tree.at("users");
  v.exec("BEGIN IMMEDIATE");
  r.exec("BEGIN IMMEDIATE");
  SQLite::Statement find(v, "SELECT * FROM user_table WHERE userid = ?");
  SQLite::Statement insV(v, "INSERT OR REPLACE INTO user_table VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  SQLite::Statement insR(r, "INSERT OR REPLACE INTO user VALUES (?,?,?,?,?,?,?)");
  long found = 0;
  for (const auto& rec : users) {
    find.bind(1, text(rec, "id"));
    if (find.executeStep()) ++found;
    find.reset();
    int i = 1;
    for (const char* key : {"id", "username", "displayName", "hashType", "hashMeta", "srpVerifier", "srpSalt",
                            "userStatus"})
      insV.bind(i++, text(rec, key));
    insV.bind(i++, rec.value("uid", 0));
    insV.bind(i++, rec.value("gid", 0));
    insV.bind(i++, text(rec, "totpKey"));
    insV.bind(i++, text(rec, "privilege"));
    insV.bind(i++, rec.value("version", 0));
    insV.exec();
    insV.reset();
    i = 1;
    for (const char* key : {"id", "username", "displayName"}) insR.bind(i++, text(rec, key));
    insR.bind(i++, 1);
    insR.bind(i++, text(rec, "hashType"));
    insR.bind(i++, text(rec, "hashMeta"));
    insR.bind(i++, 0);
    insR.exec();
    insR.reset();
  }
  v.exec("COMMIT");
  r.exec("COMMIT");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (found != 0) std::abort();  // new users: nothing was stored before
  return secs;
}


}  // namespace

int main(int argc, char** argv) {
  // Rounds alternate the floor and the answer, so that a busy moment of a
  // shared machine weighs on both; the ratios are read per round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "plenx-sync-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  ::setenv("PROGRAMDATA", (root / "pd").c_str(), 1);
  ::setenv("PLENX_ACCOUNTS_ROOT", (root / "accounts").c_str(), 1);
  ::setenv("PLENX_UTMP", (root / "utmp").c_str(), 1);
  bench::WriteFile(root / "utmp", "", fs::perms(0644));
  makeAccounts(root / "accounts", 0);
  // The agent's log lines go to a file, as in the service.
  logger::ResetLogPathAndLogLevel((root / "service.log").string(), "");
  user::SetInstance(&user::platform::Default());
  crypto::Protector key;
  const std::string payload = answer();
  std::printf("answer: %d users, %.1f MB; %d rounds\n", kUsers, payload.size() / 1e6, rounds);

  std::vector<double> bares, totals, parses, totalRatios, handleRatios;
  bool allStored = true;
  for (int r = 0; r < rounds; ++r) {
    const fs::path dir = root / ("round" + std::to_string(r));
    const double bare = bareCommits(dir / "bare", payload);
    openStores(dir / "a", key);
    const Applied run = applyAnswer(payload);
    const int64_t n = stored();
    allStored = allStored && n == kUsers;
    std::printf("round %d: floor (parse, look-up, 2 WAL transactions) %.3f s; parse + Handle %.3f s (parse %.3f s, "
                "Handle %.3f s; stored %lld): ratio %.2fx, Handle alone %.2fx\n",
                r + 1, bare, run.total(), run.parse, run.handle, static_cast<long long>(n), run.total() / bare,
                run.handle / bare);
    bares.push_back(bare);
    totals.push_back(run.total());
    parses.push_back(run.parse);
    totalRatios.push_back(run.total() / bare);
    handleRatios.push_back(run.handle / bare);
  }
  // Only ratios of one round hold on a shared machine: never best against best.
  std::printf("no local accounts, %d rounds: parse + Handle median %.3f s (parse %.3f s); median ratio %.2fx, "
              "Handle alone %.2fx\n",
              rounds, bench::Median(totals), bench::Median(parses), bench::Median(totalRatios), bench::Median(handleRatios));

  makeAccounts(root / "accounts", kLocal);
  openStores(root / "b", key);
  const Applied withAccounts = applyAnswer(payload);
  const int64_t storedB = stored();
  std::printf("100 local accounts (stored %lld): parse + Handle %.3f s (parse %.3f s, Handle %.3f s): "
              "%.2fx of the median bare commits\n",
              static_cast<long long>(storedB), withAccounts.total(), withAccounts.parse, withAccounts.handle,
              withAccounts.total() / bench::Median(bares));

  // Nothing to change: every user has its account as the directory says,
  // beside the same answer without any account.
  std::vector<double> without, with, ratios;
  std::printf("nothing to change, 10,000 stored users, all with accounts against none, per round:");
  for (int r = 0; r < std::max(3, rounds / 2); ++r) {
    makeAccounts(root / "accounts", 0);
    auto t0 = Clock::now();
    applyAnswer(payload);
    handler::WaitForAccountChanges();
    without.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    makeAccounts(root / "accounts", kUsers);
    t0 = Clock::now();
    applyAnswer(payload);
    handler::WaitForAccountChanges();
    with.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ratios.push_back(with.back() / without.back());
    std::printf(" %.2f", ratios.back());
  }
  std::printf("\n  without accounts median %.3f s, all with accounts median %.3f s: median ratio %.2fx (target <= 3)\n",
              bench::Median(without), bench::Median(with), bench::Median(ratios));

  // A sign-in's answer: one user whose account needs nothing, applied and
  // read back as the sign-in side reads it.
  const std::string one = R"({"notFound":null,"forbidden":null,"users":[{"id":"u-9999","username":"user9999",)"
                          R"("displayName":"User 9999","hashType":"sha256","hashMeta":"","srpVerifier":"aa",)"
                          R"("srpSalt":"00","userStatus":"Active","privilege":"general","version":2}],"idType":"ID"})";
  // The one-user answer goes through the same reading worker as a big
  // answer (one envelope at a time), so a sign-in that arrives during it
  // waits for that answer's Handle; the account changes run after it.
  std::mutex readingWorker;
  auto signIn = [&] {
    const auto t0 = Clock::now();
    {
      std::lock_guard lk(readingWorker);
      applyAnswer(one);
    }
    (void)db::VerifierDb().GetByUserID("u-9999");
    (void)db::RandomDb().GetUser("u-9999", "");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(signIn());
  const std::string busy = answer(300);
  std::vector<double> during;
  std::atomic<bool> busyNow{true};
  std::thread signer([&] {
    while (busyNow) during.push_back(signIn());
  });
  const auto t0 = Clock::now();
  Applied big;
  {
    std::lock_guard lk(readingWorker);
    big = applyAnswer(busy);
  }
  handler::WaitForAccountChanges();
  const double changes = std::chrono::duration<double>(Clock::now() - t0).count();
  busyNow = false;
  signer.join();
  const double slowest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  std::printf("sign-in: idle median %.4f s; during a 10,000-user answer with 300 account changes (answer stored in "
              "%.3f s, changes done after %.3f s) %zu sign-ins, median %.4f s, slowest %.4f s (the broker waits 5 s): "
              "median %.2fx of idle (target <= 3)\n",
              bench::Median(idle), big.total(), changes, during.size(), bench::Median(during), slowest,
              bench::Median(during) / bench::Median(idle));

  db::ResetForTest();
  std::error_code ec;
  fs::remove_all(root, ec);
  return allStored && storedB == kUsers ? 0 : 1;
}
