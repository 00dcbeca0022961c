// Sign-in socket costs, each figure against a floor that does the same work,
// measured in the same run, per round, with the median of the rounds:
//  1. whole sign-ins over the socket (connect, four round trips, record from
//     the local stores, or online: the record asked of a simulated cloud
//     over the conversation) at 1 to 200 parallel clients. The agent and the
//     floor share the agent's CPUs; the clients run in a process of their
//     own on other CPUs, so this process's CPU time is the agent's work
//     alone (and the simulated cloud's). The figure is the agent's CPU per
//     sign-in over the floor's CPU per set of the server's three modular
//     exponentiations, beside the sign-ins per second;
//  2. small actions on one signed-in connection against a bare Unix-socket
//     ping-pong of the same frame sizes whose ends wait as the agent's
//     channel does (a brief spin, then a sleeping read).
// Run by hand: ./build/bench/signin_bench. With
// PLENX_BENCH_ACCOUNT_HELPER=build/src/main/plenx-account-helper the online
// sign-ins reach the accounts through a forked account helper, as the split
// agent does, and the helper's CPU counts as the agent's.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/env.h"
#include "core/json.h"
#include "core/os.h"
#include "core/spin.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "handler/user.h"
#include "ipc/client/client.h"
#include "ipc/handler/handler.h"
#include "ipc/server.h"
#include "login_manager/login_manager_internal.h"
#include "privhelper/client.h"
#include "logger/logger.h"
#include "protocol/protocol.h"
#include "srp/internal.h"
#include "user/platform/platform.h"
#include "user/user.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"
#include "websocket/testing/memory_connection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench password";

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The server's own work of one sign-in: g^b, v^u and (v^u * A)^b, `sets`
// times on each of `threads` threads at once; seconds for all of it.
double serverExpFloor(int sets, int threads) {
  const srp::Group& g = srp::KnownGroups().at(srp::RFC5054Group2048);
  auto rnd = [](int bytes) {
    core::Bytes b(bytes);
    srp::internal::RandomBytes(b);
    return srp::BigNum::FromBytes(b);
  };
  auto work = [&] {
    srp::BnCtx ctx(BN_CTX_new());
    const srp::BigNum v = *srp::internal::ModExp(g.g, rnd(32), g, ctx.get(), true);
    for (int i = 0; i < sets; ++i) {
      const srp::BigNum b = rnd(32), u = rnd(32);
      (void)srp::internal::ModExp(g.g, b, g, ctx.get(), true);
      auto vu = srp::internal::ModExp(v, u, g, ctx.get(), false);
      (void)srp::internal::ModExp(*vu, b, g, ctx.get(), true);
    }
  };
  const auto t0 = Clock::now();
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  pool.clear();
  return secondsSince(t0);
}


// One thread per name, each signing its name in `each` times on connections
// of its own; seconds for all of it, or a negative value when one failed.
double signIns(const std::string& path, const std::vector<std::string>& names, int each) {
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (const auto& name : names) {
      pool.emplace_back([&] {
        for (int i = 0; i < each && !failed; ++i) {
          auto c = ipc::client::Client::Connect(path, std::chrono::seconds(30));
          auto a = c ? (*c)->Auth(name, kPassword) : core::Result<ipc::client::Answer>(core::Fail(c.error()));
          if (!a || !a->success) {
            if (!failed.exchange(true))
              std::fprintf(stderr, "sign-in of %s: %s\n", name.c_str(),
                           !a ? a.error().Message().c_str() : a->reason.c_str());
          }
        }
      });
    }
  }
  return failed ? -1 : secondsSince(t0);
}

pid_t helperPid = -1;  // the account helper, when the accounts are reached through one

// User and system CPU of another process of ours, from /proc.
double cpuSecondsOf(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');  // the name may hold blanks
  if (p == nullptr || n == 0) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15 after the name: state and eleven numbers come first.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime) + (helperPid > 0 ? cpuSecondsOf(helperPid) : 0);
}

// The CPUs this process may use, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Keeps the calling thread, and every thread it starts later, on `cpus`.
void pinTo(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

std::vector<int> parseCpus(const std::string& text) {
  std::vector<int> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(',', at), text.size());
    out.push_back(std::atoi(text.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return out;
}

// The agent's CPUs (this process and its floors) and the clients' CPUs.
std::vector<int> gAgentCpus, gClientCpus;

// A round of sign-ins by clients in a process of their own, so that the
// agent's CPU time is this process's alone (the clients share the cores).
struct Round {
  double seconds = -1;  // wall time of the clients' sign-ins
  double agentCpu = 0;  // CPU seconds this process spent meanwhile
};
Round signInsApart(const std::string& path, const std::vector<std::string>& names, int each) {
  std::vector<std::string> args{"/proc/self/exe", "--clients", path, std::to_string(each), cpuList(gClientCpus)};
  args.insert(args.end(), names.begin(), names.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const double cpu0 = cpuSeconds();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) return {};
  return {std::strtod(text.c_str(), nullptr), cpuSeconds() - cpu0};
}

// A bare ping-pong: `req` bytes one way, `resp` bytes back, `rounds` times,
// both ends waiting as the agent's channel does (a brief spin, then a
// sleeping read; a spin record per end, as each connection has its own).
double pingPong(size_t req, size_t resp, int rounds) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto readN = [](int fd, char* buf, size_t n) {
    thread_local core::SpinHistory history;
    size_t got = 0;
    while (got < n) {
      ssize_t r = -1;
      core::SpinBriefly(
          [&] {
            r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
            return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          },
          history);
      if (r < 0) r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  std::thread peer([&] {
    std::vector<char> in(req), out(resp, 'r');
    for (int i = 0; i < rounds; ++i) {
      if (!readN(fds[1], in.data(), req)) break;
      (void)!::write(fds[1], out.data(), resp);
    }
  });
  std::vector<char> out(req, 'q'), in(resp);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)!::write(fds[0], out.data(), req);
    readN(fds[0], in.data(), resp);
  }
  const double per = secondsSince(t0) / rounds;
  peer.join();
  close(fds[0]);
  close(fds[1]);
  return per;
}

// Plays the cloud on an in-process connection: answers every "user" query
// the agent writes with that user's record, as a directory with nothing to
// change would. Ends when the connection closes.
class Cloud {
 public:
  Cloud(std::shared_ptr<websocket::MemoryConnection> conn, std::map<std::string, std::string> answers)
      : conn_(std::move(conn)), answers_(std::move(answers)), worker_([this] { run(); }) {}
  ~Cloud() {
    (void)conn_->Close();
    worker_.join();
  }

 private:
  void run() {
    while (auto frame = conn_->NextWritten(std::chrono::hours(1))) {
      auto env = core::json::Parse(frame->data);
      if (!env || (*env)["channel"] != "user") continue;
      const auto it = answers_.find((*env)["data"]["users"][0]["id"].get<std::string>());
      if (it != answers_.end()) (void)conn_->DeliverText(it->second);
    }
  }
  std::shared_ptr<websocket::MemoryConnection> conn_;
  const std::map<std::string, std::string> answers_;
  std::thread worker_;
};

// Opens the stores in `dir`; new ones get `stored` users: the ones that
// sign in, then fillers.
void openStores(const fs::path& dir, crypto::Protector& key, const std::vector<user::context::UserCtx>& signers,
                int stored) {
  db::ResetForTest();
  const bool fill = !fs::exists(dir);
  fs::create_directories(dir);
  if (!db::RandomDb().InitWithPath((dir / "random.db").string()) ||
      !db::VerifierDb().InitWithPath(key, (dir / "verifier.db").string())) {
    std::fprintf(stderr, "cannot open the stores in %s\n", dir.c_str());
    std::exit(1);
  }
  if (!fill) return;
  std::vector<user::context::UserCtx> users = signers;
  const std::string verifier(512, 'a');
  for (int i = static_cast<int>(users.size()); i < stored; ++i) {
    const std::string id = "f-" + std::to_string(i);
    users.push_back({.UserID = id, .Username = "filler" + std::to_string(i), .DisplayName = "Filler",
                     .HashType = "sha256", .SrpVerifier = verifier, .SrpSalt = "00", .UserStatus = "Active",
                     .Privilege = "general", .Version = 1});
  }
  std::vector<db::RandomDbUserCtx> rows;
  for (const auto& u : users) rows.push_back({u.UserID, u.Username, u.DisplayName, false, u.HashType, u.HashMeta, 0});
  if (!db::VerifierDb().Insert(users) || !db::RandomDb().InsertUser(rows)) {
    std::fprintf(stderr, "cannot fill the stores\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the agent sets it up (its arenas bound contention).
  core::SetUpAllocator();
  // The clients' side of a round: signin_bench --clients PATH EACH CPUS NAME...
  if (argc > 5 && std::string(argv[1]) == "--clients") {
    pinTo(parseCpus(argv[4]));
    const double took = signIns(argv[2], std::vector<std::string>(argv + 5, argv + argc), std::atoi(argv[3]));
    std::printf("%.9f\n", took);
    return took < 0 ? 1 : 0;
  }
  // Two CPUs for the agent and its floors (as on a 2-vCPU machine), four
  // others for the clients when the machine has them.
  if (const auto cpus = allowedCpus(); cpus.size() >= 6) {
    gAgentCpus.assign(cpus.begin(), cpus.begin() + 2);
    gClientCpus.assign(cpus.begin() + 2, cpus.begin() + 6);
    pinTo(gAgentCpus);
    std::printf("agent and floors on CPUs %s, clients on %s; load %.1f\n", cpuList(gAgentCpus).c_str(),
                cpuList(gClientCpus).c_str(), bench::LoadNow());
  } else {
    std::printf("fewer than 6 CPUs: agent, floors and clients share them; load %.1f\n", bench::LoadNow());
  }
  std::string tmpl = (fs::temp_directory_path() / "plenx-signin-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  setenv("PROGRAMDATA", (dir / "pd").c_str(), 1);
  std::vector<std::string> names;
  std::vector<bench::Account> accounts{{"alice", "alice"}};
  for (int i = 0; i < 200; ++i) names.push_back("user" + std::to_string(i));
  for (const auto& n : names) accounts.push_back({n, n});
  bench::WriteAccounts(dir / "accounts", accounts, 1001);
  setenv("PLENX_ACCOUNTS_ROOT", (dir / "accounts").c_str(), 1);
  // The agent's log lines go to a file, as in the service.
  logger::ResetLogPathAndLogLevel((dir / "service.log").string(), "");

  crypto::Protector key;
  if (!db::RandomDb().InitWithPath((dir / "random.db").string()) ||
      !db::VerifierDb().InitWithPath(key, (dir / "verifier.db").string())) {
    std::fprintf(stderr, "cannot open the stores\n");
    return 1;
  }
  const std::string salt = srp::NewSaltHex();
  user::context::UserCtx u{.UserID = "u-1", .Username = "alice", .HashType = "sha256",
                           .SrpVerifier = srp::PasswordVerifier(salt, "u-1", kPassword), .SrpSalt = salt,
                           .UserStatus = "Active"};
  std::vector<user::context::UserCtx> signers;
  std::map<std::string, std::string> answers;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string id = "s-" + std::to_string(i), s = srp::NewSaltHex();
    signers.push_back({.UserID = id, .Username = names[i], .DisplayName = names[i], .HashType = "sha256",
                       .SrpVerifier = srp::PasswordVerifier(s, id, kPassword), .SrpSalt = s,
                       .UserStatus = "Active", .Privilege = "general", .Version = 1});
    const auto& u = signers.back();
    protocol::UserInfos a;
    a.IDType = std::string(protocol::kIDTypeUsername);
    a.Users.push_back({.UserID = u.UserID, .Username = u.Username, .DisplayName = u.DisplayName,
                       .HashType = u.HashType, .SrpVerifier = u.SrpVerifier, .SrpSalt = u.SrpSalt,
                       .UserStatus = u.UserStatus, .Privilege = u.Privilege, .Version = u.Version});
    answers[u.Username] = core::json::Encode(websocket::Message{"user", core::json::ToJson(a)});
  }
  // The same users in the first stores, for the offline sign-ins (one
  // account admits only a few sign-ins at once).
  (void)db::VerifierDb().Insert(signers);
  {
    std::vector<db::RandomDbUserCtx> rows;
    for (const auto& x : signers) rows.push_back({.UserID = x.UserID, .Username = x.Username});
    (void)db::RandomDb().InsertUser(rows);
  }
  (void)db::VerifierDb().Insert(std::vector{u});
  (void)db::RandomDb().InsertUser(std::vector{db::RandomDbUserCtx{.UserID = "u-1", .Username = "alice"}});
  utils::GlobalWatcher().Set(utils::VerifierDbReady);  // no cloud session: the local record

  ipc::Router router;
  router.AddRoute("check_master_key", {false, std::make_shared<ipc::handler::CheckMasterKeyHandler>()});
  const std::string path = (dir / "agent.sock").string();
  auto server = ipc::Server::NewServer(path, router);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::jthread accept([s = server->get()] {
    while (s->Handle()) {
    }
  });

  // 1. Offline sign-ins (the local record) against the server's own
  // exponentiations, each round against a floor measured just before it.
  const int rounds = 5;
  (void)serverExpFloor(5, 1);  // warm-up
  struct Load {
    int clients;
    int each;
  };
  // One round: agent CPU per sign-in over floor CPU per set, and sign-ins/s.
  struct Figure {
    double ratio = 0, rate = 0;
  };
  auto measure = [&](const std::vector<std::string>& who, int each) -> Figure {
    const int total = static_cast<int>(who.size()) * each;
    const int floorThreads = who.size() == 1 ? 1 : 2;
    const double cpu0 = cpuSeconds();
    (void)serverExpFloor(total / floorThreads, floorThreads);
    const double floorCpu = (cpuSeconds() - cpu0) / (total / floorThreads * floorThreads);
    const Round got = signInsApart(path, who, each);
    if (got.seconds < 0) {
      std::fprintf(stderr, "\nsign-in failed\n");
      std::exit(1);
    }
    return {got.agentCpu / total / floorCpu, total / got.seconds};
  };
  auto report = [&](const char* what, const Load load, auto run) {
    std::vector<double> ratios, rates;
    for (int r = 0; r < rounds; ++r) {
      const Figure f = run(load);
      ratios.push_back(f.ratio);
      rates.push_back(f.rate);
    }
    std::printf("%s, %d clients, %d sign-ins a round: agent CPU per sign-in over the server's three\n"
                "  exponentiations' CPU: %s, median %.2fx (target <= 1.40); sign-ins/s %s, median %.0f\n",
                what, load.clients, load.clients * load.each, bench::List(ratios, "%.2f").c_str(),
                bench::Median(ratios), bench::List(rates, "%.0f").c_str(), bench::Median(rates));
  };
  for (const Load load : {Load{1, 40}, Load{16, 4}}) {
    report("offline", load, [&](Load l) {
      return measure(std::vector<std::string>(names.begin(), names.begin() + l.clients), l.each);
    });
  }

  // 2. Small actions on one signed-in connection against a bare ping-pong,
  // each round's floor measured just before its actions.
  auto c = ipc::client::Client::Connect(path, std::chrono::seconds(10));
  if (!c || !(*c)->Auth("alice", kPassword)) return 1;
  // Frame sizes on the wire: nonce + text + tag + separator.
  const size_t req = 12 + std::string(R"({"action":"check_master_key"})").size() + 16 + 13;
  const size_t resp = 12 + std::string(R"({"success":true,"data":{"ready":false}})").size() + 16 + 13;
  for (int i = 0; i < 200; ++i) (void)(*c)->Call("check_master_key", std::nullopt);
  (void)pingPong(req, resp, 2000);
  const int actions = 4000;
  std::vector<double> actionRatios;
  double lastAction = 0, lastBare = 0;
  for (int r = 0; r < rounds; ++r) {
    lastBare = pingPong(req, resp, actions);
    const auto t1 = Clock::now();
    for (int i = 0; i < actions; ++i) {
      auto a = (*c)->Call("check_master_key", std::nullopt);
      if (!a || !a->success) return 1;
    }
    lastAction = secondsSince(t1) / actions;
    actionRatios.push_back(lastAction / lastBare);
  }
  std::printf("actions on one signed-in connection, time over a bare ping-pong of %zu/%zu bytes, per round: %s\n"
              "  median %.2fx; last round %.0f actions/s (target >= 20000), ping-pong %.0f/s\n",
              req, resp, bench::List(actionRatios, "%.2f").c_str(), bench::Median(actionRatios), 1 / lastAction,
              1 / lastBare);

  // 3. Online sign-ins: the agent asks the cloud for each user's record over
  // the conversation and applies the answer before the handshake goes on.
  // One client with 50,000 stored users against the same with 64, per
  // round; then 1 to 200 clients, each its own user, against the server's
  // own exponentiations.
  setenv("PLENX_UTMP", (dir / "utmp").c_str(), 1);
  bench::WriteFile(dir / "utmp", "", fs::perms(0644));
  std::unique_ptr<privhelper::Client> helper;
  if (auto program = core::GetEnv("PLENX_BENCH_ACCOUNT_HELPER"); program && !program->empty()) {
    auto spawned = privhelper::Spawn(*program, ::getuid(), 4);
    if (!spawned) {
      std::fprintf(stderr, "account helper: %s\n", spawned.error().Message().c_str());
      return 1;
    }
    helperPid = spawned->pid;
    helper = std::make_unique<privhelper::Client>(spawned->fds);
    user::SetInstance(helper.get());
    std::printf("online sign-ins reach the accounts through the account helper (pid %d)\n", helperPid);
  } else {
    user::SetInstance(&user::platform::Default());
  }
  auto conn = std::make_shared<websocket::MemoryConnection>();
  auto& conv = websocket::Conversation();
  conv.Reset();
  conv.SetConn(conn);
  auto routes = websocket::NewMessageRoute();
  routes->AddRoute(std::string(protocol::kChannelUser), std::make_shared<handler::User>());
  conv.SetRouteMap(routes);
  std::thread session([&conv] { conv.Run(); });
  utils::GlobalWatcher().Set(utils::WebsocketConnected);
  {
    Cloud cloud(conn, answers);
    auto onlineSignIns = [&](int clients, int each) {
      return signInsApart(path, std::vector<std::string>(names.begin(), names.begin() + clients), each);
    };
    auto check = [](Round took) {
      if (took.seconds < 0) {
        std::fprintf(stderr, "\nonline sign-in failed\n");
        std::exit(1);
      }
      return took;
    };
    std::vector<double> sizeRatios;
    std::printf("online, one client, 50,000 stored users against 64, per round:");
    for (int r = 0; r < rounds; ++r) {
      openStores(dir / "small", key, signers, 64);
      const double small = check(onlineSignIns(1, 20)).seconds;
      openStores(dir / "big", key, signers, 50000);
      const double big = check(onlineSignIns(1, 20)).seconds;
      sizeRatios.push_back(big / small);
      std::printf(" %.2f", sizeRatios.back());
    }
    std::printf("\n  median %.2fx (target <= 1.30)\n", bench::Median(sizeRatios));

    // Every sign-in asks the cloud: no answer kept from the one before.
    login_manager::SetQuerySpacingForTest(std::chrono::steady_clock::duration::zero());
    for (const Load load : {Load{1, 40}, Load{16, 4}, Load{64, 2}, Load{200, 1}}) {
      report("online (50,000 stored users, the simulated cloud's CPU included)", load, [&](Load l) {
        return measure(std::vector<std::string>(names.begin(), names.begin() + l.clients), l.each);
      });
    }
  }
  (void)conv.Close();
  session.join();
  user::SetInstance(nullptr);
  if (helper) {
    // The account worker may still hold a connection, so the helper would
    // wait for it: it is ended, and the client kept until the end.
    (void)::kill(helperPid, SIGKILL);
    (void)::waitpid(helperPid, nullptr, 0);
    helperPid = -1;
  }

  c->reset();
  (void)(*server)->Close();
  accept.join();
  db::ResetForTest();
  fs::remove_all(dir);
  return 0;
}
