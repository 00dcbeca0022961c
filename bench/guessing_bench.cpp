// Password guessing against one account through the real socket server and
// the real SRP handshake (records from the local stores, no cloud session):
// for 1, 64 and 500 clients guessing in parallel, the wrong proofs the
// agent answers for that account in the attack's first minute and in its
// second, the account's right password tried every five seconds during the
// attack (time to sign in, or the code it got instead), and another
// account's sign-in time meanwhile. Figures, not a floor ratio.
//
// By default with the production delays over two real minutes per row
// (about six and a half minutes in all). PLENX_BENCH_SCALE=0.1 shortens the
// delays and the minutes by that factor; the handshake's own time is not
// scaled, so those figures come out higher.
// PLENX_BENCH_KEEP=1 keeps the agent's folder and prints its log's path.
// Run by hand: ./build/bench/guessing_bench
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "ipc/client/client.h"
#include "ipc/ipc_internal.h"
#include "ipc/server.h"
#include "logger/logger.h"
#include "srp/srp.h"
#include "user/context/context.h"
#include "utils/flag_watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ipc::client::Client;

constexpr char kPassword[] = "bench password";

double scale() {
  const char* s = ::getenv("PLENX_BENCH_SCALE");
  const double v = s != nullptr ? std::atof(s) : 1.0;
  return v > 0 && v <= 1 ? v : 1.0;
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Agent {
  fs::path dir;
  crypto::Protector key;
  ipc::Router router;
  std::unique_ptr<ipc::Server> server;
  std::jthread accept;
  std::string path;

  static constexpr int kAccounts = 4;  // guessed0..2 (one per row), other

  bool Start() {
    std::string tmpl = (fs::temp_directory_path() / "plenx-guessing-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    setenv("PROGRAMDATA", (dir / "pd").c_str(), 1);
    std::vector<bench::Account> accounts{{"guessed0", ""}, {"guessed1", ""}, {"guessed2", ""}, {"other", ""}};
    bench::WriteAccounts(dir / "accounts", accounts, 1001);
    setenv("PLENX_ACCOUNTS_ROOT", (dir / "accounts").c_str(), 1);
    logger::ResetLogPathAndLogLevel((dir / "service.log").string(), "");
    ipc::Limits l;
    const double f = scale();
    auto scaled = [&](std::chrono::milliseconds d) {
      return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * f));
    };
    l.delayUnit = scaled(l.delayUnit);
    l.delayCap = scaled(l.delayCap);
    l.rateWindow = scaled(l.rateWindow);
    ipc::SetLimitsForTest(l);
    if (!db::RandomDb().InitWithPath((dir / "random.db").string()) ||
        !db::VerifierDb().InitWithPath(key, (dir / "verifier.db").string()))
      return false;
    for (const auto& a : accounts) {
      const std::string salt = srp::NewSaltHex();
      const std::string id = "u-" + a.name;
      user::context::UserCtx u{.UserID = id, .Username = a.name, .HashType = "sha256",
                               .SrpVerifier = srp::PasswordVerifier(salt, id, kPassword), .SrpSalt = salt,
                               .UserStatus = "Active"};
      if (!db::VerifierDb().Insert(std::vector{u}) ||
          !db::RandomDb().InsertUser(std::vector{db::RandomDbUserCtx{.UserID = id, .Username = a.name}}))
        return false;
    }
    utils::GlobalWatcher().Set(utils::VerifierDbReady);
    path = (dir / "agent.sock").string();
    auto s = ipc::Server::NewServer(path, router);
    if (!s) return false;
    server = std::move(*s);
    accept = std::jthread([s = server.get()] {
      while (s->Handle()) {
      }
    });
    return true;
  }
  ~Agent() {
    if (server) (void)server->Close();
    if (accept.joinable()) accept.join();
    std::error_code ec;
    if (::getenv("PLENX_BENCH_KEEP") == nullptr) {
      fs::remove_all(dir, ec);
    } else {
      std::printf("the agent's log: %s\n", (dir / "service.log").c_str());
    }
  }
};

Agent& agent() {
  static Agent a;
  static const bool started = a.Start();
  if (!started) std::abort();
  return a;
}

// One sign-in on a fresh connection: milliseconds and the answer's code
// (-1: transport failure).
std::pair<double, int> signIn(const std::string& name, const char* password) {
  const auto t0 = Clock::now();
  auto c = Client::Connect(agent().path, std::chrono::seconds(30));
  if (!c) return {msSince(t0), -1};
  auto a = (*c)->Auth(name, password);
  return {msSince(t0), a ? a->code : -1};
}

// What one minute of the attack gave.
struct Minute {
  std::atomic<long> wrong{0}, busy{0}, other{0};
  std::vector<double> rightMs, otherMs;
  int rightTries = 0;
  std::map<int, int> rightCodes;
};

void report(benchmark::State& state, const char* which, Minute& m) {
  const std::string tag(which);
  state.counters["wrong_" + tag] = static_cast<double>(m.wrong);
  state.counters["right_ok_" + tag] = m.rightCodes[0];
  state.counters["other_median_ms_" + tag] = bench::Median(m.otherMs);
  std::string codes;
  for (auto [code, n] : m.rightCodes)
    if (n > 0) codes += " code " + std::to_string(code) + ": " + std::to_string(n);
  std::printf("  %s minute: %ld wrong proofs answered (%ld refused busy, %ld other answers)\n"
              "    right password: %d of %d signed in, times %s ms;%s\n"
              "    another account: times %s ms (median %.0f)\n",
              which, m.wrong.load(), m.busy.load(), m.other.load(), m.rightCodes[0], m.rightTries,
              bench::List(m.rightMs, "%.0f").c_str(), codes.c_str(), bench::List(m.otherMs, "%.0f").c_str(),
              bench::Median(m.otherMs));
}

// Two minutes of guessing on a fresh account: the first minute (with the
// free wrong proofs and the ramp of delays) and the second, steady one.
void BM_Guessing(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::string target = "guessed" + std::to_string(state.range(1));
  Agent& a = agent();
  const double f = scale();
  const auto minute = std::chrono::milliseconds(static_cast<long long>(60000 * f));
  for (auto _ : state) {
    Minute minutes[2];
    std::atomic<bool> stop{false};
    std::vector<std::jthread> attackers;
    const auto t0 = Clock::now();
    const auto until = t0 + 2 * minute;
    auto minuteOf = [&](Clock::time_point t) -> Minute* {
      if (t >= until) return nullptr;
      return &minutes[t < t0 + minute ? 0 : 1];
    };
    for (int i = 0; i < clients; ++i) {
      attackers.emplace_back([&, i] {
        int guess = 0;
        while (!stop && Clock::now() < until) {
          auto c = Client::Connect(a.path, std::chrono::seconds(30));
          if (!c) continue;
          while (!stop && Clock::now() < until) {
            auto r = (*c)->Auth(target, ("guess " + std::to_string(i) + "-" + std::to_string(guess++)).c_str());
            if (!r) break;  // closed (displaced, or a deadline): connect again
            Minute* m = minuteOf(Clock::now());  // answers within the two minutes only
            if (m == nullptr) break;
            if (r->code == ipc::E_AUTH_FAIL) {
              ++m->wrong;
            } else if (r->code == ipc::E_SIGNIN_BUSY) {
              ++m->busy;
            } else {
              ++m->other;
            }
          }
        }
      });
    }
    // Meanwhile, every few seconds: the right password, and another account.
    const auto pause = minute / 12;
    std::this_thread::sleep_for(pause / 2);
    while (Clock::now() + pause < until) {
      Minute* m = minuteOf(Clock::now());
      auto [ms, code] = signIn(target, kPassword);
      ++m->rightTries;
      ++m->rightCodes[code];
      if (code == 0) m->rightMs.push_back(ms);
      m->otherMs.push_back(signIn("other", kPassword).first);
      std::this_thread::sleep_for(pause);
    }
    std::this_thread::sleep_until(until);
    stop = true;
    attackers.clear();
    std::printf("%d clients on %s (load %.1f):\n", clients, target.c_str(), bench::LoadNow());
    report(state, "first", minutes[0]);
    report(state, "second", minutes[1]);
  }
}
// A fresh account per row: each starts with its free wrong proofs.
BENCHMARK(BM_Guessing)->Args({1, 0})->Args({64, 1})->Args({500, 2})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
