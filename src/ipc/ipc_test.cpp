#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/protector.h"
#include "db/db.h"
#include "ipc/client/client.h"
#include "ipc/ipc_internal.h"
#include "srp/srp.h"
#include "test_support/test_support.h"
#include "utils/flag_watcher.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using client::Answer;
using client::Client;

// Echoes the raw "data" it was handed; counts its calls.
struct Echo final : IHandler {
  std::atomic<int> calls{0};
  std::atomic<int> after{0};
  Response Handle(std::string_view raw) override {
    ++calls;
    Response r;
    r.SetData(true, Json{{"raw", std::string(raw)}});
    return r;
  }
  void AfterHandle(Response&) override { ++after; }
};

constexpr const char* kPassword = "p@ss w0rd";

// A server on a temporary socket with an offline user store: no cloud
// session, so every sign-in reads the stored record.
class IpcTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    CaptureLog();
    testsupport::Put(UseAccountsRoot() / "etc/passwd", "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n",
                     0644);
    ASSERT_TRUE(db::RandomDb().InitWithPath((root_ / "random.db").string()));
    ASSERT_TRUE(db::VerifierDb().InitWithPath(key_, (root_ / "verifier.db").string()));
    utils::GlobalWatcher().Set(utils::VerifierDbReady);
    router_.AddRoute("echo", {false, echo_});
    router_.AddRoute("secret", {true, secret_});
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    auto s = Server::NewServer(path_, router_);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    accept_ = std::jthread([srv = server_.get()] {
      while (srv->Handle()) {
      }
    });
  }
  void Stop() {
    if (server_) (void)server_->Close();
    if (accept_.joinable()) accept_.join();
    server_.reset();
  }

  // Stores a user whose verifier follows the directory's password scheme.
  void AddUser(const std::string& id, const std::string& name, const std::string& status = "Active",
               std::string salt = "", bool emptyVerifier = false) {
    if (salt.empty()) salt = srp::NewSaltHex();
    user::context::UserCtx u;
    u.UserID = id;
    u.Username = name;
    u.HashType = "sha256";
    u.SrpSalt = salt;
    u.SrpVerifier = emptyVerifier ? "" : srp::PasswordVerifier(salt, id, kPassword);
    u.UserStatus = status;
    ASSERT_TRUE(db::VerifierDb().Insert(std::vector{u}));
    db::RandomDbUserCtx r;
    r.UserID = id;
    r.Username = name;
    ASSERT_TRUE(db::RandomDb().InsertUser(std::vector{r}));
  }

  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(path_, std::chrono::seconds(10));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  static Answer Ok(core::Result<Answer> a) {
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : Answer{};
  }

  crypto::Protector key_;
  std::string path_ = (root_ / "agent.sock").string();
  std::shared_ptr<Echo> echo_ = std::make_shared<Echo>();
  std::shared_ptr<Echo> secret_ = std::make_shared<Echo>();
  Router router_;
  std::unique_ptr<Server> server_;
  std::jthread accept_;
};

TEST_F(IpcTest, PlainRequestsAreDispatchedByExactActionName) {
  auto c = Connect();
  const Json invalid = {{"success", false}, {"data", {{"code", 2}, {"reason", "invalid request"}}}};
  const struct {
    const char* frame;
    Json want;
  } rows[] = {
      {"{}", invalid},
      {"not json", invalid},
      {R"({"action":5})", invalid},
      {R"({"action":"Auth"})", invalid},
      {R"({"action":"auth "})", invalid},
      {R"({"action":"echo"})", {{"success", true}, {"data", {{"raw", ""}}}}},
      {R"({"action":"echo","data":null})", {{"success", true}, {"data", {{"raw", "null"}}}}},
      {R"({"ACTION":"echo","Data":{"a":1},"extra":2})", {{"success", true}, {"data", {{"raw", R"({"a":1})"}}}}},
      {R"({"action":"secret","data":{"username":"x"}})",
       {{"success", false}, {"data", {{"code", 4}, {"reason", "action requires"}}}}},
  };
  for (const auto& r : rows) EXPECT_EQ(Ok(c->Exchange(r.frame)).json, r.want) << r.frame;
  EXPECT_EQ(secret_->calls, 0);
  EXPECT_EQ(echo_->calls, echo_->after);
  EXPECT_NE(LogText().find("Request of unknown action (Auth)"), std::string::npos);
}

TEST_F(IpcTest, FramesOfOneWriteAreAnsweredInOrderAndTheLimitHolds) {
  auto c = Connect();
  const std::string sep(kSpliter);
  ASSERT_TRUE(c->SendRaw(R"({"action":"echo","data":1})" + sep + R"({"action":"echo","data":2})" + sep));
  EXPECT_EQ(Ok(c->Receive()).json["data"]["raw"], "1");
  EXPECT_EQ(Ok(c->Receive()).json["data"]["raw"], "2");
  // The largest frame is read (and refused as JSON); one byte more ends the
  // connection.
  EXPECT_EQ(Ok(c->Exchange(std::string(kMaxFrame, ' '))).code, 2);
  ASSERT_TRUE(c->SendRaw(std::string(kMaxFrame + 1, ' ') + sep));
  EXPECT_FALSE(c->Receive());
  Stop();
  EXPECT_NE(LogText().find("channel closed unexpectedly (token too long)"), std::string::npos);
}

TEST_F(IpcTest, OfflineSignInEncryptsTheConnection) {
  AddUser("u-100", "Alice", "Active", "00ff00112233445566778899aabbccdd");  // first salt byte zero
  auto c = Connect();
  EXPECT_EQ(Ok(c->Call("secret", Json::object())).code, 4);
  Answer a = Ok(c->Auth("alice", kPassword));
  EXPECT_TRUE(a.success) << a.json.dump();
  EXPECT_EQ(a.json, (Json{{"success", true}, {"error", {{"code", 0}, {"reason", ""}}}}));
  ASSERT_TRUE(c->SignedIn());
  Answer s = Ok(c->Call("secret", Json{{"username", "alice"}}));
  EXPECT_TRUE(s.success);
  EXPECT_EQ(secret_->calls, 1);
  // A second sign-in on the same connection adds a second layer.
  EXPECT_TRUE(Ok(c->Auth("ALICE", kPassword)).success);
  EXPECT_TRUE(Ok(c->Call("echo", std::nullopt)).success);
  // Plain JSON on a signed-in connection ends it.
  ASSERT_TRUE(c->SendRaw(R"({"action":"echo"})" + std::string(kSpliter)));
  EXPECT_FALSE(c->Receive());
  Stop();
  const std::string log = LogText();
  EXPECT_NE(log.find("fallback to get db user data"), std::string::npos);
  EXPECT_NE(log.find("channel closed unexpectedly (cipher: message authentication failed)"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("00ff00112233445566778899aabbccdd"), std::string::npos);
  EXPECT_EQ(log.find(srp::PasswordVerifier("00ff00112233445566778899aabbccdd", "u-100", kPassword).substr(0, 32)),
            std::string::npos);
}

TEST_F(IpcTest, RefusedSignInsAnswerWithTheirCodes) {
  AddUser("u-1", "alice");
  AddUser("u-2", "dora", "Disabled");
  AddUser("u-3", "sam", "Staged");
  AddUser("u-4", "pat", "PasswordPending");
  AddUser("u-5", "exp", "PasswordExpired");
  AddUser("u-6", "low", "active");
  AddUser("u-7", "guest");
  const struct {
    const char* user;
    const char* password;
    int code;
    const char* reason;
  } rows[] = {
      {"alice", "wrong", 3, "challenge failed"},
      {"GUEST", kPassword, 5, "request server failed"},
      {"ZezaZezuvodezo", kPassword, 5, "request server failed"},
      {"nobody", kPassword, 6, "request server failed"},
      {"dora", kPassword, 8, "user disabled"},
      {"sam", kPassword, 9, "user staged"},
      {"pat", kPassword, 10, "user password pending"},
      {"exp", kPassword, 11, "user password expired"},
      {"low", kPassword, 7, "unknown user status (active)"},
  };
  auto c = Connect();
  for (const auto& r : rows) {
    Answer a = Ok(c->Auth(r.user, r.password));
    EXPECT_FALSE(a.success) << r.user;
    EXPECT_EQ(a.code, r.code) << r.user;
    EXPECT_EQ(a.reason, r.reason) << r.user;
    EXPECT_FALSE(c->SignedIn());
    // Whatever failed, the connection serves plain actions and new sign-ins.
    EXPECT_TRUE(Ok(c->Call("echo", Json(nullptr))).success);
  }
  Answer wrong = Ok(c->Auth("alice", "wrong"));
  EXPECT_TRUE(wrong.json["server_M_base64"].is_null());
  EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  Stop();
  EXPECT_NE(LogText().find("login request failed with db (user not found)"), std::string::npos);
}

TEST_F(IpcTest, WithoutTheStoreTheAnswerIsImmediate) {
  AddUser("u-1", "alice");
  utils::GlobalWatcher().Unset(utils::VerifierDbReady);
  auto c = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  Answer a = Ok(c->Auth("alice", kPassword));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.reason, "request server failed");
}

// The handshake driven frame by frame, as a client could get it wrong.
class HandshakeTest : public IpcTest {
 protected:
  Answer Begin(Client& c, const char* user) {
    Answer a = Ok(c.Call("auth", Json{{"username", user}}));
    EXPECT_TRUE(a.success);
    return a;
  }
};

TEST_F(HandshakeTest, BadPublicValuesAreRefused) {
  AddUser("u-1", "alice");
  const struct {
    std::string frame;
    int code;
    const char* reason;
  } rows[] = {
      {R"({})", 1, "set partial key failed"},
      {R"({"A_base64":null})", 1, "set partial key failed"},
      {R"({"A_base64":"AA=="})", 1, "set partial key failed"},
      {R"({"A_base64":"not base64!"})", 2, "parse request failed"},
      {R"({"A_base64":7})", 2, "parse request failed"},
      {core::json::Dump(Json{{"A_base64", core::Base64Encode(srp::KnownGroups().at(srp::RFC5054Group2048).n.Bytes())}}),
       1, "set partial key failed"},
  };
  auto c = Connect();
  for (const auto& r : rows) {
    Begin(*c, "alice");
    Answer a = Ok(c->Exchange(r.frame));
    EXPECT_EQ(a.code, r.code) << r.frame;
    EXPECT_EQ(a.reason, r.reason) << r.frame;
    EXPECT_TRUE(a.json["B_base64"].is_null());
  }
}

TEST_F(HandshakeTest, TheIdentityInMIsTheUserIdAndAnEmptyVerifierYieldsNoKey) {
  const std::string salt = srp::NewSaltHex();
  AddUser("u-1", "alice", "Active", salt);
  AddUser("u-2", "void", "Active", "", true);
  const srp::Group& g = srp::KnownGroups().at(srp::RFC5054Group2048);
  const srp::BigNum k = srp::Rfc5054Multiplier(g);
  auto c = Connect();
  // A client that hashes the user name instead of the user ID.
  Answer first = Begin(*c, "alice");
  EXPECT_EQ(first.json["user_id"], "u-1");
  EXPECT_EQ(first.json["hash_type"], "sha256");
  auto [engine, st] = srp::NewSRPClient(g, srp::PasswordX(salt, "u-1", kPassword), k);
  Answer b = Ok(c->Exchange(core::json::Dump(Json{{"A_base64", core::Base64Encode(engine.EphemeralPublic().Bytes())}})));
  ASSERT_TRUE(b.success);
  ASSERT_TRUE(engine.SetOthersPublic(srp::BigNum::FromBytes(*core::Base64Decode(b.json["B_base64"].get<std::string>()))));
  ASSERT_TRUE(engine.Key());
  ASSERT_TRUE(engine.M(srp::SaltBytes(salt), "alice"));
  Answer m = Ok(c->Exchange(core::json::Dump(Json{{"M_base64", core::Base64Encode(*engine.ClientProofToSend())}})));
  EXPECT_EQ(m.code, 3);
  EXPECT_TRUE(m.json["server_M_base64"].is_null());

  Begin(*c, "void");
  auto [other, st2] = srp::NewSRPClient(g, srp::BigNum(5), k);
  Answer emptyB = Ok(c->Exchange(core::json::Dump(Json{{"A_base64", core::Base64Encode(other.EphemeralPublic().Bytes())}})));
  EXPECT_TRUE(emptyB.success);
  EXPECT_TRUE(emptyB.json["B_base64"].is_null());
  Answer noKey = Ok(c->Exchange(R"({"M_base64":"AAAA"})"));
  EXPECT_EQ(noKey.code, 1);
  EXPECT_EQ(noKey.reason, "get session key failed");
}

TEST_F(HandshakeTest, AnEmptyProofIsRefusedAndAClientMayLeaveMidway) {
  AddUser("u-1", "alice");
  auto c = Connect();
  Answer a = Ok(c->Auth("alice", kPassword));
  ASSERT_TRUE(a.success);
  // Same flow, but the client says it did not accept the server's proof.
  auto d = Connect();
  Answer first = Begin(*d, "alice");
  (void)first;
  Answer bad = Ok(d->Exchange(R"({"A_base64":"Ag=="})"));  // A = 2 is a valid value
  ASSERT_TRUE(bad.success);
  Answer m = Ok(d->Exchange(R"({"M_base64":null})"));
  EXPECT_EQ(m.code, 3);
  // Mid-handshake close: the agent's answer cannot be delivered, nothing hangs.
  Begin(*d, "alice");
  d.reset();
  EXPECT_TRUE(Ok(c->Call("echo", std::nullopt)).success);
}

TEST_F(IpcTest, SocketModeAndTheFirstInstanceRule) {
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = Server::NewServer(path_, router_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen unix " + path_ + ": address already in use");
  Stop();
  EXPECT_FALSE(fs::exists(path_));

  // A stale socket (its process gone) is replaced.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  {
    testsupport::ScopedEnv group("PLENX_PIPE_GROUP", std::to_string(getgid()));
    Start();
  }
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_TRUE(Ok(Connect()->Call("echo", std::nullopt)).success);
  Stop();

  // Anything else at the path is left alone.
  testsupport::Put(path_, "keep me");
  auto onFile = Server::NewServer(path_, router_);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(testsupport::Slurp(path_), "keep me");
  fs::remove(path_);
  Start();
}

TEST_F(IpcTest, CloseEndsConnectedClientsAndPendingAccepts) {
  auto idle = Connect();
  auto busy = Connect();
  ASSERT_TRUE(Ok(busy->Call("echo", std::nullopt)).success);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(idle->Receive());
  EXPECT_FALSE(busy->Call("echo", std::nullopt));
  EXPECT_TRUE(server_->Close());  // a second close succeeds at once
  accept_.join();
  EXPECT_NE(LogText().find("ipc need to stop, stop handle"), std::string::npos);
}

TEST_F(IpcTest, AtMostTheLimitOfConnectionsIsServed) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kMaxConnections; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(Ok(clients.back()->Call("echo", std::nullopt)).success) << i;
  }
  EXPECT_EQ(server_->LiveConnectionsForTest(), kMaxConnections);
  auto late = Client::Connect(path_, std::chrono::milliseconds(300));
  ASSERT_TRUE(late);
  EXPECT_FALSE((*late)->Call("echo", std::nullopt));  // waits in the backlog
  clients.pop_back();
  core::Result<Answer> a = core::Fail("not yet");
  for (int i = 0; i < 30 && !a; ++i) a = (*late)->Receive();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->success);
}

}  // namespace
}  // namespace ipc
