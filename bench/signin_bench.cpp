// Sign-in socket throughput, each figure against a floor measured in the
// same run:
//  1. a whole sign-in over the socket (connect, four round trips, record
//     from the local stores) against the modular exponentiations of one
//     handshake, both roles;
//  2. small actions on one signed-in connection against a bare Unix-socket
//     ping-pong of the same frame sizes.
// Run by hand: ./build/bench/signin_bench
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "crypto/protector.h"
#include "db/db.h"
#include "ipc/client/client.h"
#include "ipc/handler/handler.h"
#include "ipc/server.h"
#include "logger/logger.h"
#include "srp/internal.h"
#include "utils/flag_watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench password";

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The exponentiations one sign-in performs: the server's g^b, v^u and
// (v^u * A)^b, the client's g^a, g^x and (B - k g^x)^(u x + a).
double modExpFloor(int rounds) {
  const srp::Group& g = srp::KnownGroups().at(srp::RFC5054Group2048);
  srp::BnCtx ctx(BN_CTX_new());
  auto rnd = [](int bytes) {
    core::Bytes b(bytes);
    srp::internal::RandomBytes(b);
    return srp::BigNum::FromBytes(b);
  };
  const srp::BigNum v = *srp::internal::ModExp(g.g, rnd(32), g, ctx.get(), true);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    const srp::BigNum b = rnd(32), a = rnd(32), u = rnd(32), x = rnd(32), ux = rnd(64);
    (void)srp::internal::ModExp(g.g, b, g, ctx.get(), true);
    auto vu = srp::internal::ModExp(v, u, g, ctx.get(), false);
    (void)srp::internal::ModExp(*vu, b, g, ctx.get(), true);
    (void)srp::internal::ModExp(g.g, a, g, ctx.get(), true);
    auto gx = srp::internal::ModExp(g.g, x, g, ctx.get(), true);
    (void)srp::internal::ModExp(*gx, ux, g, ctx.get(), true);
  }
  return secondsSince(t0) / rounds;
}

// A bare ping-pong: `req` bytes one way, `resp` bytes back, `rounds` times.
double pingPong(size_t req, size_t resp, int rounds) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto readN = [](int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, buf + got, n - got);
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

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "plenx-signin-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "accounts/etc");
  {
    FILE* f = std::fopen((dir / "accounts/etc/passwd").c_str(), "w");
    std::fputs("zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n", f);
    std::fclose(f);
  }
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

  // 1. Whole sign-ins against their exponentiations.
  const int signins = 200;
  (void)modExpFloor(5);  // warm-up
  const double floor = modExpFloor(signins);
  const auto t0 = Clock::now();
  for (int i = 0; i < signins; ++i) {
    auto c = ipc::client::Client::Connect(path, std::chrono::seconds(10));
    auto a = c ? (*c)->Auth("alice", kPassword) : core::Result<ipc::client::Answer>(core::Fail(c.error()));
    if (!a || !a->success) {
      std::fprintf(stderr, "sign-in failed\n");
      return 1;
    }
  }
  const double signin = secondsSince(t0) / signins;
  std::printf("sign-in over the socket: %.3f ms; its modular exponentiations: %.3f ms; ratio %.2f (target <= 1.30)\n",
              signin * 1e3, floor * 1e3, signin / floor);

  // 2. Small actions on one signed-in connection against a bare ping-pong.
  auto c = ipc::client::Client::Connect(path, std::chrono::seconds(10));
  if (!c || !(*c)->Auth("alice", kPassword)) return 1;
  const int actions = 20000;
  for (int i = 0; i < 200; ++i) (void)(*c)->Call("check_master_key", std::nullopt);
  const auto t1 = Clock::now();
  for (int i = 0; i < actions; ++i) {
    auto a = (*c)->Call("check_master_key", std::nullopt);
    if (!a || !a->success) return 1;
  }
  const double action = secondsSince(t1) / actions;
  // Frame sizes on the wire: nonce + text + tag + separator.
  const size_t req = 12 + std::string(R"({"action":"check_master_key"})").size() + 16 + 13;
  const size_t resp = 12 + std::string(R"({"success":true,"data":{"ready":false}})").size() + 16 + 13;
  (void)pingPong(req, resp, 2000);
  const double bare = pingPong(req, resp, actions);
  std::printf("actions on one signed-in connection: %.0f/s (target >= 20000); bare ping-pong of %zu/%zu bytes: %.0f/s; "
              "ratio %.2f (target >= 0.60)\n",
              1 / action, req, resp, 1 / bare, bare / action);

  c->reset();
  (void)(*server)->Close();
  accept.join();
  db::ResetForTest();
  fs::remove_all(dir);
  return 0;
}
