// The pipe server's connections: served with the peer's identity, the
// per-account limit, the idle limit and a stop that ends every connection.
// The request dispatch is a stand-in here that answers with the peer it saw.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "ipc/client/client.h"
#include "ipc/ipc_internal.h"
#include "ipc/pipe_windows.h"
#include "test_support/test_support.h"

namespace ipc {

PLENX_COMPONENT_LOGGER(Log, "lib_ipc")

namespace {
// One unguarded copy behind GetLimits and SetLimitsForTest. Change it only while no server thread
// runs: before Start, or after Close and the join.
Limits& limits() {
  static Limits l;
  return l;
}
}  // namespace

const Limits& GetLimits() { return limits(); }
void SetLimitsForTest(const Limits& l) { limits() = l; }

// Answers every request with the peer of its connection.
bool handleRequest(ConnectionState& conn, std::string_view, ChannelPipe& pipe, const Router&, std::stop_token) {
  Response resp;
  resp.SetData(true, core::json::Json{{"peer", conn.peer.id}, {"system", conn.peer.system}});
  (void)pipe.Write(core::json::Encode(resp));
  return true;
}

namespace {

using namespace std::chrono_literals;

std::string uniqueName() {
  static std::atomic<int> n{0};
  return R"(\\.\pipe\plenx-server-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
}

struct ServerTest : ::testing::Test {
  std::string name = uniqueName();
  Router router = NewRouter();
  std::unique_ptr<Server> server;
  std::jthread acceptor;
  std::atomic<int> accepted{0};

  // The server here is this test's own account, not LocalSystem.
  void SetUp() override {
    auto own = pipe::OwnAccountSid();
    ASSERT_TRUE(own) << own.error().Message();
    pipe::ExpectServerAccountForTest(*own);
  }
  void Start() {
    auto s = Server::NewServer(name, router);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    acceptor = std::jthread([this] {
      while (server->Handle()) ++accepted;
    });
  }
  void TearDown() override {
    if (server) (void)server->Close();
    acceptor = {};
    pipe::SetPeerOfForTest(nullptr);
    pipe::ExpectServerAccountForTest("");
    SetLimitsForTest(Limits{});
  }
  std::unique_ptr<client::Client> Connect() {
    auto c = client::Client::Connect(name, 5s);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(ServerTest, ServesEachConnectionWithItsPeer) {
  pipe::SetPeerOfForTest([](HANDLE) -> core::Result<pipe::Peer> { return pipe::Peer{"S-1-5-21-1-2-3-1001", false}; });
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto a = c->Call("anything", std::nullopt);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->json["data"]["peer"], "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(a->json["data"]["system"], false);
  EXPECT_EQ(server->LiveConnectionsForTest(), 1);
  c.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return server->LiveConnectionsForTest() == 0; })) << "a closed client's worker stayed";
}

TEST_F(ServerTest, AnAccountBeyondItsConnectionsIsClosedAtOnceTheSystemIsNot) {
  std::atomic<bool> system{false};
  pipe::SetPeerOfForTest([&](HANDLE) -> core::Result<pipe::Peer> {
    return pipe::Peer{system ? "S-1-5-18" : "S-1-5-21-1-2-3-1001", system.load()};
  });
  Start();
  std::vector<std::unique_ptr<client::Client>> held;
  for (int i = 0; i < kMaxConnectionsPerUser; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(held.back() && held.back()->Call("x", std::nullopt)) << "connection " << i;
  }
  auto extra = Connect();
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->Call("x", std::nullopt)) << "a connection beyond the account's limit was served";
  system = true;
  auto root = Connect();
  ASSERT_TRUE(root);
  auto a = root->Call("x", std::nullopt);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->json["data"]["system"], true);
}

// Deadlines per connection: the first request within the handshake limit
// of the connect, later ones within the idle limit of the last answer.
TEST_F(ServerTest, AnIdleConnectionIsClosed) {
  Limits l;
  l.handshake = 200ms;
  l.idle = 400ms;
  SetLimitsForTest(l);
  Start();
  for (const bool askFirst : {false, true}) {
    auto c = Connect();
    ASSERT_TRUE(c);
    if (askFirst) {
      ASSERT_TRUE(c->Call("x", std::nullopt));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return server->LiveConnectionsForTest() == 1; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return server->LiveConnectionsForTest() == 0; }, 3s)) << "idle past its limit";
    EXPECT_FALSE(c->Call("x", std::nullopt));
  }
}

TEST_F(ServerTest, CloseEndsConnectionsAndTheName) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c && c->Call("x", std::nullopt));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Close());
  // The client is still connected, and an idle worker would wait five seconds for its next job, so
  // finishing within two shows that the stop cuts such waits short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(server->LiveConnectionsForTest(), 0);
  EXPECT_FALSE(c->Call("x", std::nullopt));
  // The stop is permanent, so a later Handle returns an error instead of blocking.
  EXPECT_FALSE(server->Handle());
  // The name is free again.
  auto again = Server::NewServer(name, router);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(ServerTest, SecondServerOfTheNameFails) {
  Start();
  auto again = Server::NewServer(name, router);
  ASSERT_FALSE(again);
  // The refusal must be due to the name being served, not to some other failure of creation.
  EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos);
}

}  // namespace
}  // namespace ipc
