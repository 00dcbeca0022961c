#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "ipc/client/client.h"
#include "ipc/ipc_internal.h"
#include "srp/srp.h"
#include "test_support/test_support.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using client::Answer;
using client::Client;
using namespace std::chrono_literals;

// Echoes the raw "data" it was handed; counts its calls.
struct Echo final : IHandler {
  // Atomic because the server's threads count while the test thread reads.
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

// AddUser derives its verifiers from this password, so it is the right one for each stored user
// with a verifier.
constexpr const char* kPassword = "p@ss w0rd";

// A server on a temporary socket with an offline user store: no cloud
// session, so every sign-in reads the stored record.
class IpcTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    CaptureLog();
    std::string passwd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
        "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n";
    for (const char* name : {"alice", "dora", "sam", "pat", "exp", "low", "guest", "void", "nostore"})
      passwd += std::string(name) + ":x:" + std::to_string(uidOf(name)) + ":100::/home/x:/bin/sh\n";
    testsupport::Put(UseAccountsRoot() / "etc/passwd", passwd, 0644);
    SetLimitsForTest(limits_);
    Throttle().ResetForTest();
    ResetOfflineForTest();
    ResetJournalForTest();
    ASSERT_TRUE(db::RandomDb().InitWithPath((root_ / "random.db").string()));
    ASSERT_TRUE(db::VerifierDb().InitWithPath(key_, (root_ / "verifier.db").string()));
    utils::GlobalWatcher().Set(utils::VerifierDbReady);
    // Callers of other uids reach the socket (after the stores, which give
    // the folder an access list of their own).
    fs::permissions(root_.Path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    router_.AddRoute("echo", {false, echo_});
    router_.AddRoute("secret", {true, secret_});
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    auto s = Server::NewServer(path_, router_);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // The thread holds a plain pointer to the server, so it must be joined before server_ is
    // reset.
    accept_ = std::jthread([srv = server_.get()] {
      while (srv->Handle()) {
      }
    });
  }
  // Close makes Handle return false, which ends the loop and lets the join return. It may be
  // called when nothing runs: several tests stop early to read the log, and TearDown stops again.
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
    // The verifier is bound to the user ID and not to the name: for "u-1" and "alice" the hash
    // covers "u-1". A client must use the ID the server sends it.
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
  // Fails the test when no answer arrived. A refusal is an answer too and is left for the caller
  // to check.
  static Answer Ok(core::Result<Answer> a) {
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : Answer{};
  }

  // The local accounts' uids: 1001 onwards in the order above.
  static uid_t uidOf(std::string_view name) {
    // alice is 1001, dora 1002 and so on up to nostore with 1009. A name missing here gives 0,
    // which is root's uid, so a name added to the passwd list in SetUp must be added here as well.
    const char* names[] = {"alice", "dora", "sam", "pat", "exp", "low", "guest", "void", "nostore"};
    for (uid_t i = 0; i < std::size(names); ++i)
      if (name == names[i]) return 1001 + i;
    return 0;
  }

  Limits limits_;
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
  // One line per kind of error an interval, whatever the connection repeats.
  EXPECT_NE(LogText().find("Request of unknown action ()"), std::string::npos);
  EXPECT_EQ(LogText().find("Request of unknown action (Auth)"), std::string::npos);
}

TEST_F(IpcTest, FramesOfOneWriteAreAnsweredInOrderAndTheLimitHolds) {
  auto c = Connect();
  const std::string sep(kFrameSeparator);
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
  EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  EXPECT_TRUE(Ok(c->Call("echo", std::nullopt)).success);
  // Plain JSON on a signed-in connection ends it.
  ASSERT_TRUE(c->SendRaw(R"({"action":"echo"})" + std::string(kFrameSeparator)));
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
  // The rows fail at different stages. A wrong proof gives 3, a name that is no ordinary local
  // account 5, and a local account without a stored record 6. The account states give 8 to 11, and
  // "active" gives 7 because the status words are matched with their case.
  const struct {
    const char* user;
    const char* password;
    int code;
    const char* reason;
  } rows[] = {
      {"alice", "wrong", 3, "challenge failed"},
      {"GUEST", kPassword, 5, "request server failed"},
      {"ZezaZezuvodezo", kPassword, 5, "request server failed"},
      {"nostore", kPassword, 6, "request server failed"},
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
  // The second wrong proof for alice, still under the 5 free ones, so neither it nor the right
  // password after it is delayed.
  Answer wrong = Ok(c->Auth("alice", "wrong"));
  // The server's own proof is withheld, so a client that failed learns nothing to check the
  // password against.
  EXPECT_TRUE(wrong.json["server_M_base64"].is_null());
  EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  Stop();
  EXPECT_NE(LogText().find("login request failed with db (user not found)"), std::string::npos);
}

TEST_F(IpcTest, WithoutTheStoreTheAnswerIsImmediate) {
  AddUser("u-1", "alice");
  // alice has a record, so the cleared flag alone is what makes this fail.
  utils::GlobalWatcher().Unset(utils::VerifierDbReady);
  auto c = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  Answer a = Ok(c->Auth("alice", kPassword));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.reason, "request server failed");
}

// Only an ordinary local account named exactly signs in, and only when the
// directory's record names it (ASCII letter case at most); everything else is
// "user unknown" without a look at the store.
TEST_F(IpcTest, OnlyOrdinaryLocalAccountsNamedExactlySignIn) {
  for (const char* name : {"root", "ROOT", "daemon", "zezazezuvodezo", "ghost", "\u017Fam"}) AddUser(std::string("u-") + name, name);
  AddUser("u-alice", "Alice");
  const struct {
    const char* typed;
    bool signsIn;
  } rows[] = {{"root", false},   {"ROOT", false},        {"daemon", false}, {"zezazezuvodezo", false},
              {"ghost", false},  {"\u017Fam", false},  {"ALICE", false},  {"alice", true}};
  auto c = Connect();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    Answer a = Ok(c->Auth(r.typed, kPassword));
    EXPECT_EQ(a.success, r.signsIn) << a.json.dump();
    if (!r.signsIn) {
      EXPECT_EQ(a.code, 5);
    }
  }
  Stop();
  const std::string log = LogText();
  // Only alice's record was looked up.
  const auto first = log.find("getUserInfo: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.compare(first, 18, "getUserInfo: alice"), 0);
  EXPECT_EQ(log.find("getUserInfo: ", first + 1), std::string::npos);
  // Names that are no directory account leave nothing above debug.
  EXPECT_EQ(log.find("level=warning"), std::string::npos) << log;
  EXPECT_EQ(log.find("Refused directory password"), std::string::npos) << log;
  EXPECT_NE(log.find("Accepted directory password for alice (uid 0 caller)"), std::string::npos) << log;
}

// Runs `f` on a thread of its own whose effective uid is `uid` (the raw
// call changes this thread only), as a process of that user would connect.
void AsUid(uid_t uid, const std::function<void()>& f) {
  std::thread t([&] {
    // Group and supplementary groups too: root's group may open what others may not.
    ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
    // The groups go before the uid, because a thread whose effective uid is no longer root may not
    // change them. -1 leaves the real and saved ids as they are.
    ASSERT_EQ(::syscall(SYS_setresgid, -1, uid, -1), 0);
    ASSERT_EQ(syscall(SYS_setresuid, -1, uid, -1), 0);
    f();
  });
  // Waits for f to finish, so f may use the caller's locals by reference.
  t.join();
}

// A screen locker runs as its user: it may check that user's own password
// and do nothing else.
TEST_F(IpcTest, CallersOtherThanRootSignInOnlyAsThemselves) {
  AddUser("u-1", "alice");
  AddUser("u-2", "sam");
  AsUid(uidOf("alice"), [&] {
    auto c = Connect();
    ASSERT_TRUE(c);
    // "echo" needs no sign-in, yet a caller other than root is refused it, before and after
    // signing in.
    Answer before = Ok(c->Call("echo", std::nullopt));
    EXPECT_EQ(before.code, 4);
    // sam has a record and the password is right, so the caller's uid is the reason for the
    // refusal.
    Answer other = Ok(c->Auth("sam", kPassword));
    EXPECT_FALSE(other.success);
    EXPECT_EQ(other.code, 5);
    EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
    Answer after = Ok(c->Call("secret", Json::object()));
    EXPECT_FALSE(after.success);
    EXPECT_EQ(after.code, 4);
  });
  EXPECT_EQ(echo_->calls, 0);
  EXPECT_EQ(secret_->calls, 0);
  EXPECT_NE(LogText().find("caller uid 1001 may not sign in sam"), std::string::npos);
}

// One user's idle connections cannot take root's turn.
TEST_F(IpcTest, OneUsersConnectionsLeaveRootItsSignIn) {
  AddUser("u-1", "alice");
  std::vector<std::unique_ptr<Client>> idle;
  AsUid(uidOf("sam"), [&] {
    for (int i = 0; i < kMaxConnections; ++i) {
      auto c = Client::Connect(path_, std::chrono::seconds(2));
      if (c) idle.push_back(std::move(*c));
    }
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->LiveConnectionsForTest() == kMaxConnectionsPerUser; }));
  const auto t0 = std::chrono::steady_clock::now();
  auto c = Connect();
  EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(IpcTest, StalledHandshakesAndIdleConnectionsAreDropped) {
  AddUser("u-1", "alice");
  Stop();
  limits_.handshake = std::chrono::milliseconds(300);
  limits_.idle = std::chrono::milliseconds(600);
  SetLimitsForTest(limits_);
  Start();
  // Lower bounds on the server's clock (steady, as here): each deadline is
  // set after the request that starts it arrived, so after `sent`. Which
  // limit closed a connection the log says, not a window between the two.
  const auto closedBy = [&](const char* line) {
    return testsupport::Eventually([&] { return LogText().find(line) != std::string::npos; });
  };
  auto stalled = Connect();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ok(stalled->Call("auth", Json{{"username", "alice"}})).success);
  EXPECT_FALSE(stalled->Receive());  // closed, not answered
  EXPECT_GE(std::chrono::steady_clock::now() - sent, limits_.handshake);
  EXPECT_TRUE(closedBy("handshake deadline passed, closing the connection")) << LogText();
  auto idle = Connect();
  sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ok(idle->Call("echo", std::nullopt)).success);
  EXPECT_FALSE(idle->Receive());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, limits_.idle);
  EXPECT_TRUE(closedBy("no request before the connection's deadline, closing it")) << LogText();
  // A handshake that keeps its pace is not cut short by the idle limit.
  auto busy = Connect();
  EXPECT_TRUE(Ok(busy->Auth("alice", kPassword)).success);
}

// After four wrong proofs each one keeps the account's turn for a delay,
// twice as long each time up to the cap, so the next attempt waits it out;
// each failure is recorded by the agent; a right password resets nothing.
TEST_F(IpcTest, WrongProofsAreSlowedDownAndRecorded) {
  ASSERT_TRUE(db::ActivityDb().InitWithPath((root_ / "activity.db").string()));
  AddUser("u-1", "alice");
  AddUser("u-2", "sam");
  Stop();
  limits_.delayUnit = std::chrono::milliseconds(100);
  limits_.delayCap = std::chrono::milliseconds(400);
  SetLimitsForTest(limits_);
  Start();
  auto c = Connect();
  auto timed = [&](const char* user, const char* password) {
    const auto t0 = std::chrono::steady_clock::now();
    Answer a = Ok(c->Auth(user, password));
    return std::pair{a.code, std::chrono::steady_clock::now() - t0};
  };
  // A delay starts at the server's failure, after the attempt before was
  // sent but maybe before its answer came back: its lower bound counts
  // from that attempt's start, on the same steady clock.
  const std::chrono::milliseconds want[] = {0ms, 0ms, 0ms, 0ms, 0ms, 100ms, 200ms, 400ms, 400ms, 400ms};
  auto before = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto [code, took] = timed("alice", "wrong");
    EXPECT_EQ(code, 3) << i;
    EXPECT_GE(std::chrono::steady_clock::now() - before, want[i]) << i;
    EXPECT_LT(took, want[i] + 250ms) << i;
    before = start;
  }
  // Another account is not slowed down.
  EXPECT_LT(timed("sam", kPassword).second, 250ms);
  // The right password waits only for the turn the last failure holds.
  auto [code, took] = timed("alice", kPassword);
  EXPECT_EQ(code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_LT(took, 400ms + 250ms);
  // Its turn came after the delay: the next wrong proof is answered at
  // once, and earns the capped delay again.
  auto fresh = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Ok(fresh->Auth("alice", "wrong")).code, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  (void)timed("alice", "wrong");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  // The last failure is recorded once its answer is on the way.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto n = db::ActivityDb().ListActivityCache(100);
    return n && n->size() >= std::size(want) + 2;
  }));
  auto events = db::ActivityDb().ListActivityCache(100);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), std::size(want) + 2);
  for (const auto& e : *events) {
    EXPECT_EQ(e.Event, "user_login_failed");
    EXPECT_EQ(e.Actor, "alice");
    EXPECT_EQ(e.Level, db::WarningActivityLevel);
  }
}

// Offline sign-ins against the settable clock: the age of the stored
// record, and wrong passwords while the directory cannot be reached.
class OfflineBoundTest : public IpcTest {
 protected:
  void SetUp() override {
    core::SetClockForTest(&clock_);
    IpcTest::SetUp();
  }
  static void Set(const char* name, int64_t value) { ASSERT_TRUE(utils::SetConfig(name, std::to_string(value))); }
  Answer SignIn(const char* user, const char* password) {
    auto c = Connect();
    return c ? Ok(c->Auth(user, password)) : Answer{};
  }
  static constexpr auto kDay = std::chrono::hours(24);
  const core::Clock::TimePoint t0_{std::chrono::seconds(1'900'000'000)};
  core::ManualClock clock_{t0_};
};

TEST_F(OfflineBoundTest, ARecordSignsInForTheSetDaysAfterItsConfirmation) {
  AddUser("u-1", "alice");  // confirmed at t0
  AddUser("u-2", "dora", "Disabled");
  const std::string caller = fmt::format("(uid {} caller)", getuid());
  const char* thirty = "stored record older than 30 days, the directory could not be reached";
  const struct {
    int64_t days;
    std::chrono::seconds age;
    int code;
    const char* reason;
  } rows[] = {
      {30, 29 * kDay, 0, ""},
      {30, 30 * kDay, 0, ""},
      {30, 30 * kDay + std::chrono::seconds(1), 6, thirty},
      {30, 31 * kDay, 6, thirty},
      {1, 2 * kDay, 6, "stored record older than 1 day, the directory could not be reached"},
      {0, 10'000 * kDay, 0, ""},
  };
  for (const auto& r : rows) {
    Set("offline_days", r.days);
    clock_.Set(t0_ + r.age);
    Answer a = SignIn("alice", kPassword);
    EXPECT_EQ(a.code, r.code) << r.days << " days, age " << r.age.count();
    EXPECT_EQ(a.reason, r.reason) << r.days << " days, age " << r.age.count();
    if (r.code != 0) {
      // The line is written once the answer is on its way.
      const std::string line = fmt::format("Refused directory password for alice {}: {}", caller, r.reason);
      EXPECT_TRUE(testsupport::Eventually([&] { return LogText().find(line) != std::string::npos; })) << line;
    }
  }
  // The account phase does not vouch for a record that old either; a
  // refusal stays a refusal however old.
  Set("offline_days", 30);
  clock_.Set(t0_ + 31 * kDay);
  EXPECT_EQ(SignIn("dora", kPassword).code, 8);
  auto c = Connect();
  EXPECT_EQ(Ok(c->Call("check_account", Json{{"username", "dora"}})).json["data"]["status"], "Disabled");
  Answer status = Ok(c->Call("check_account", Json{{"username", "alice"}}));
  EXPECT_EQ(status.code, 6);
  EXPECT_EQ(status.reason, "stored record older than 30 days, the directory could not be reached");
  // The directory's next record of the user starts the days again.
  AddUser("u-1", "alice");
  EXPECT_EQ(SignIn("alice", kPassword).code, 0);
  EXPECT_TRUE(Ok(c->Call("check_account", Json{{"username", "alice"}})).success);
}

TEST_F(OfflineBoundTest, WrongPasswordsOfflineLockTheAccountForTheSetMinutes) {
  AddUser("u-1", "alice");
  AddUser("u-2", "sam");
  Set("offline_failed_logins", 3);
  Set("offline_lockout_minutes", 15);
  const std::string locked =
      "3 wrong passwords while the directory could not be reached, offline sign-ins refused for 15 minutes";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SignIn("alice", "wrong").code, 3) << i;
  // Locked: the right password too, but not another account.
  Answer a = SignIn("alice", kPassword);
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.reason, locked);
  EXPECT_EQ(SignIn("sam", kPassword).code, 0);
  const std::string lockedLine = fmt::format("Refused directory password for alice (uid {} caller): {}", getuid(), locked);
  EXPECT_TRUE(testsupport::Eventually([&] { return LogText().find(lockedLine) != std::string::npos; })) << lockedLine;
  clock_.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_EQ(SignIn("alice", kPassword).code, 6);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(SignIn("alice", kPassword).code, 0);
  // A right password forgets the wrong ones before it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SignIn("alice", "wrong").code, 3) << i;
  EXPECT_EQ(SignIn("alice", kPassword).code, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SignIn("alice", "wrong").code, 3) << i;
  EXPECT_EQ(SignIn("alice", kPassword).code, 0);

  // 0 minutes: the lock lasts until a sign-in the directory confirms.
  Set("offline_lockout_minutes", 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SignIn("sam", "wrong").code, 3) << i;
  clock_.Advance(400 * kDay);
  a = SignIn("sam", kPassword);
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.reason,
            "3 wrong passwords while the directory could not be reached, offline sign-ins refused until a sign-in "
            "the directory confirms");
}

// The shared store's last sign-in moves with a proved password only.
TEST_F(OfflineBoundTest, AProvedPasswordIsTheStoredLastSignIn) {
  AddUser("u-1", "alice");
  AddUser("u-2", "dora", "Disabled");
  const auto lastLogin = [](const char* id) {
    auto row = db::RandomDb().GetUser(id, "");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->LastLogin : -1;
  };
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(t0_.time_since_epoch()).count();
  clock_.Set(t0_ + std::chrono::hours(1));
  EXPECT_EQ(SignIn("alice", "wrong").code, 3);
  EXPECT_EQ(SignIn("dora", kPassword).code, 8);
  EXPECT_EQ(lastLogin("u-1"), 0);
  EXPECT_EQ(lastLogin("u-2"), 0);
  EXPECT_EQ(SignIn("alice", kPassword).code, 0);
  EXPECT_EQ(lastLogin("u-1"), start + 3600);
  // A record too old to sign in with is no sign-in.
  Set("offline_days", 1);
  clock_.Set(t0_ + 2 * kDay);
  EXPECT_EQ(SignIn("alice", kPassword).code, 6);
  EXPECT_EQ(lastLogin("u-1"), start + 3600);
  Set("offline_days", 0);
  EXPECT_EQ(SignIn("alice", kPassword).code, 0);
  EXPECT_EQ(lastLogin("u-1"), start + 2 * 86400);
}

TEST_F(OfflineBoundTest, UnreadableSettingsBoundNothing) {
  AddUser("u-1", "alice");
  clock_.Set(t0_ + 1000 * kDay);
  for (const char* text : {"thirty", "-1", "", "30 days"}) {
    ASSERT_TRUE(utils::SetConfig("offline_days", text));
    EXPECT_EQ(SignIn("alice", kPassword).code, 0) << text;
  }
  EXPECT_NE(LogText().find("setting offline_days is not a number from 0 to 100000 (thirty): no bound"),
            std::string::npos);
  // A line break after the number, as an editor leaves it, is read.
  ASSERT_TRUE(utils::SetConfig("offline_days", "30\n"));
  EXPECT_EQ(SignIn("alice", kPassword).code, 6);
}

// Whatever the delays, at most 13 wrong proofs are answered within the rate
// window, and a right password in between opens no new burst.
TEST_F(IpcTest, AtMostThirteenWrongProofsAreAnsweredWithinTheRateWindow) {
  AddUser("u-1", "alice");
  Stop();
  limits_.delayUnit = 1ms;
  limits_.delayCap = 1ms;
  limits_.rateWindow = 1500ms;
  SetLimitsForTest(limits_);
  Start();
  auto c = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kMaxWrongPerRateWindow; ++i) EXPECT_EQ(Ok(c->Auth("alice", "wrong")).code, 3) << i;
  const auto t13 = std::chrono::steady_clock::now();
  EXPECT_LT(t13 - t0, 1200ms);
  // The right password waits for the same turn, and the next wrong one too.
  EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1450ms);
  // Thirteen more come no sooner than a window after the first thirteen.
  for (size_t i = 0; i < kMaxWrongPerRateWindow; ++i) EXPECT_EQ(Ok(c->Auth("alice", "wrong")).code, 3) << i;
  EXPECT_GE(std::chrono::steady_clock::now() - t13, 1450ms);
}

// The handshake driven frame by frame, as a client could get it wrong.
class HandshakeTest : public IpcTest {
 protected:
  // Sends the first step of a sign-in. From then on the server reads the connection's next frames
  // as handshake steps.
  Answer Begin(Client& c, const char* user) {
    Answer a = Ok(c.Call("auth", Json{{"username", user}}));
    EXPECT_TRUE(a.success);
    return a;
  }
};

TEST_F(HandshakeTest, BadPublicValuesAreRefused) {
  AddUser("u-1", "alice");
  // A missing A, a zero A ("AA==" is one zero byte) and A equal to the group's modulus are
  // refused: a multiple of the modulus would give a shared secret that does not depend on the
  // password. Text that is not base64 or not a string fails earlier, in parsing, with code 2.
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
    // A refusal ends the handshake but not the connection, so each row starts again from the first
    // step.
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
  // The private value is derived from the right user ID, so both sides reach the same key. The
  // identity hashed into M below is then the one thing that is wrong.
  auto [engine, st] = srp::NewSRPClient(g, srp::PasswordX(salt, "u-1", kPassword), k);
  Answer b = Ok(c->Exchange(core::json::Dump(Json{{"A_base64", core::Base64Encode(engine.EphemeralPublic().Bytes())}})));
  ASSERT_TRUE(b.success);
  ASSERT_TRUE(engine.SetOthersPublic(srp::BigNum::FromBytes(*core::Base64Decode(b.json["B_base64"].get<std::string>()))));
  ASSERT_TRUE(engine.Key());
  // Hashes "alice" where the server hashes "u-1", so the proofs differ.
  ASSERT_TRUE(engine.M(srp::SaltBytes(salt), "alice"));
  Answer m = Ok(c->Exchange(core::json::Dump(Json{{"M_base64", core::Base64Encode(*engine.ClientProofToSend())}})));
  EXPECT_EQ(m.code, 3);
  EXPECT_TRUE(m.json["server_M_base64"].is_null());

  Begin(*c, "void");
  // The value 5 is arbitrary: this engine just has to supply a valid public value.
  auto [other, st2] = srp::NewSRPClient(g, srp::BigNum(5), k);
  Answer emptyB = Ok(c->Exchange(core::json::Dump(Json{{"A_base64", core::Base64Encode(other.EphemeralPublic().Bytes())}})));
  EXPECT_TRUE(emptyB.success);
  // An empty verifier is not reported at this step; the answer is a success with a null B, and the
  // failure follows at the proof.
  EXPECT_TRUE(emptyB.json["B_base64"].is_null());
  // "AAAA" is valid base64, so parsing passes and the missing session key is what is refused.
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
  // A null proof is treated like a wrong one and gets code 3.
  Answer m = Ok(d->Exchange(R"({"M_base64":null})"));
  EXPECT_EQ(m.code, 3);
  // Mid-handshake close: the agent's answer cannot be delivered, nothing hangs.
  Begin(*d, "alice");
  d.reset();
  // c was connected throughout; its answer shows that the abandoned handshake did not disturb
  // other connections.
  EXPECT_TRUE(Ok(c->Call("echo", std::nullopt)).success);
}

TEST_F(IpcTest, SocketModeAndTheFirstInstanceRule) {
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Any local user may connect; what a caller may do is decided for each request from its uid.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The first server is still listening, so the second must fail and leave the socket to it.
  auto second = Server::NewServer(path_, router_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen unix " + path_ + ": address already in use");
  Stop();
  EXPECT_FALSE(fs::exists(path_));

  // A stale socket (its process gone) is replaced.
  {
    // Binding and closing without unlinking leaves a socket file that nobody listens on, as a
    // killed process would.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  Start();
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_TRUE(Ok(Connect()->Call("echo", std::nullopt)).success);
  Stop();

  // Anything else at the path is left alone.
  testsupport::Put(path_, "keep me");
  // A regular file is not taken for a stale socket: creation fails and the content stays.
  auto onFile = Server::NewServer(path_, router_);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(testsupport::Slurp(path_), "keep me");
  fs::remove(path_);
  Start();
}

// Under the units, systemd binds the sign-in socket and passes it
// (LISTEN_PID, LISTEN_FDS, descriptor 3). The server must take it rather
// than bind a new one over it, leave the path in place when it closes (it
// is the service manager's), hand the variables to no child, and give the
// next server the same socket. In a child: the variables are read once a process.
TEST_F(IpcTest, ASocketPassedByTheServiceManagerIsTakenNeverReboundOrUnlinked) {
  Stop();
  const pid_t child = ::fork();
  if (child == 0) {
    auto run = [&]() -> int {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path_.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return 10;
      if (fd != 3 && (::dup2(fd, 3) != 3 || ::close(fd) != 0)) return 11;
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
      struct stat before {}, after {};
      ::lstat(path_.c_str(), &before);
      auto s = Server::NewServer(path_, router_);
      if (!s) return 1;
      if (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_PID")) return 2;
      ::lstat(path_.c_str(), &after);
      if (after.st_ino != before.st_ino) return 3;
      std::thread serve([srv = s->get()] {
        while (srv->Handle()) {
        }
      });
      bool answered = false;
      if (auto c = Client::Connect(path_, std::chrono::seconds(10))) {
        auto a = (*c)->Call("echo", std::nullopt);
        answered = a && a->success;
      }
      (void)(*s)->Close();
      serve.join();
      if (!answered) return 4;
      if (::lstat(path_.c_str(), &after) != 0 || after.st_ino != before.st_ino) return 5;
      auto again = Server::NewServer(path_, router_);
      if (!again) return 6;
      (void)(*again)->Close();
      // Another address is bound as ever.
      auto other = Server::NewServer(path_ + ".own", router_);
      return other ? 0 : 7;
    };
    ::_exit(run());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // 1 not taken, 2 variables left, 3 rebound, 4 not served, 5 unlinked or
  // replaced on close, 6 not given again, 7 another address not bound.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  fs::remove(path_);
  Start();
}

// Linux lists each thread of the process as one entry in this folder.
size_t ThreadsNow() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A worker whose connection ended serves the next one: no thread is started
// for it.
TEST_F(IpcTest, AWorkerWhoseConnectionEndedServesTheNext) {
  auto settle = [&] {
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->LiveConnectionsForTest() == 0; }, 1s, 2ms));
  };
  ASSERT_TRUE(Ok(Connect()->Call("echo", std::nullopt)).success);
  settle();
  const size_t threads = ThreadsNow();
  for (int i = 0; i < 3; ++i) {
    auto c = Connect();
    ASSERT_TRUE(Ok(c->Call("echo", std::nullopt)).success);
    EXPECT_EQ(ThreadsNow(), threads) << i;
    c.reset();
    settle();
  }
}

TEST_F(IpcTest, CloseEndsConnectedClientsAndPendingAccepts) {
  // A worker waiting for its next connection does not hold Close up either.
  ASSERT_TRUE(Ok(Connect()->Call("echo", std::nullopt)).success);
  // Never sends anything, so Close has to end a connection whose first read is still pending.
  auto idle = Connect();
  auto busy = Connect();
  ASSERT_TRUE(Ok(busy->Call("echo", std::nullopt)).success);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Close());
  // Far below the idle limit of 60 seconds, so the connections were ended by Close and not by a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(idle->Receive());
  EXPECT_FALSE(busy->Call("echo", std::nullopt));
  EXPECT_TRUE(server_->Close());  // a second close succeeds at once
  // Returns because Close made Handle give false; Stop in TearDown then finds nothing left to
  // join.
  accept_.join();
  EXPECT_NE(LogText().find("ipc need to stop, stop handle"), std::string::npos);
}

// Every slot taken by connections that wait for a request: each newcomer
// displaces the one idle longest, at once, and is served.
TEST_F(IpcTest, IdleConnectionsMakeRoomForNewOnes) {
  AddUser("u-1", "alice");
  for (const int total : {kMaxConnections, 300}) {
    SCOPED_TRACE(total);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < total; ++i) {
      clients.push_back(Connect());
      ASSERT_TRUE(clients.back());
      if (i % 50 == 0) {
        ASSERT_TRUE(Ok(clients.back()->Call("echo", std::nullopt)).success) << i;
      }
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->LiveConnectionsForTest() == kMaxConnections; }));
    const auto t0 = std::chrono::steady_clock::now();
    auto late = Connect();
    EXPECT_TRUE(Ok(late->Auth("alice", kPassword)).success);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The oldest went, the newest stayed. The first was served, and a served
    // connection's idle time starts once its answer is written, which may
    // come after the second one arrived: then the second is the oldest.
    const bool firstGone = !clients[0]->Call("echo", std::nullopt);
    const bool secondGone = !clients[1]->Call("echo", std::nullopt);
    EXPECT_TRUE(firstGone || secondGone);
    EXPECT_TRUE(Ok(clients.back()->Call("echo", std::nullopt)).success);
    clients.clear();
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->LiveConnectionsForTest() <= 1; }));
  }
}

// Deadlines hold per connection: a sender that trickles its bytes loses the
// connection at the deadline however steadily it sends.
TEST_F(IpcTest, SlowSendersLoseTheirConnectionAtTheDeadline) {
  AddUser("u-1", "alice");
  Stop();
  limits_.handshake = 400ms;
  limits_.idle = 800ms;
  SetLimitsForTest(limits_);
  Start();
  const std::string frame = R"({"action":"echo"})" + std::string(kFrameSeparator);
  // Trickles `bytes` one at a time every 60 ms (each read alone would be
  // well within any limit); the time from `t0` until the connection closed.
  auto trickle = [&](Client& c, std::string_view bytes, std::chrono::steady_clock::time_point t0) {
    for (char ch : bytes) {
      if (!c.SendRaw(std::string(1, ch))) break;
      std::this_thread::sleep_for(60ms);
    }
    (void)c.Receive();
    return std::chrono::steady_clock::now() - t0;
  };
  const struct {
    const char* name;
    bool firstRequestFirst;
    std::chrono::milliseconds limit;
  } rows[] = {{"first request", false, 400ms}, {"between requests", true, 800ms}};
  // Each lower bound counts from before what starts the server's deadline
  // (the accept, the request answered), on the same steady clock.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t0 = std::chrono::steady_clock::now();
    auto c = Connect();
    if (r.firstRequestFirst) {
      t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(Ok(c->Call("echo", std::nullopt)).success);
    }
    const auto took = trickle(*c, frame + frame, t0);
    EXPECT_GE(took, r.limit);
    EXPECT_LT(took, r.limit + 300ms);
  }
  // A stalled handshake ends at its own deadline, counted from "auth".
  auto stalled = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ok(stalled->Call("auth", Json{{"username", "alice"}})).success);
  const auto took = trickle(*stalled, R"({"A_base64":"Ag==")", t0);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 700ms);
  // A client that keeps its pace signs in.
  EXPECT_TRUE(Ok(Connect()->Auth("alice", kPassword)).success);
  Stop();
  EXPECT_NE(LogText().find("no request before the connection's deadline, closing it"), std::string::npos);
}

// One handshake at a time per account: parallel clients are served in turn,
// a few may wait, the rest are refused at once; the delay a wrong proof
// earns holds the turn, so many clients guess no faster than one, and
// another account is not held up.
TEST_F(IpcTest, ParallelSignInsOfOneAccountTakeTurns) {
  AddUser("u-1", "alice");
  AddUser("u-2", "sam");
  Stop();
  limits_.delayUnit = 40ms;
  limits_.delayCap = 160ms;
  limits_.rateWindow = 500ms;  // does not bind here
  SetLimitsForTest(limits_);
  Start();
  // A handshake that holds alice's turn after its first step.
  auto holder = Connect();
  ASSERT_TRUE(Ok(holder->Call("auth", Json{{"username", "alice"}})).success);
  std::vector<std::jthread> waiters;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(kMaxWaitingPerAccount); ++i) {
    // Each records its turn when its first step is answered, which comes
    // with the turn, and gives the turn up only after that (closing): the
    // order recorded is the order served, however the threads are scheduled.
    waiters.emplace_back([&, i] {
      auto c = Connect();
      const bool served = Ok(c->Call("auth", Json{{"username", "alice"}})).success;
      std::lock_guard l(mu);
      order.push_back(served ? i : -1);
    });
    // In line before the next one comes: their order of arrival.
    ASSERT_TRUE(testsupport::Eventually([&] { return Throttle().WaitingForTest("alice") == static_cast<size_t>(i) + 1; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  Answer busy = Ok(Connect()->Auth("alice", kPassword));
  EXPECT_EQ(busy.code, 12);
  EXPECT_EQ(busy.reason, "sign-in busy");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(Ok(Connect()->Auth("sam", kPassword)).success);
  holder.reset();  // gives the turn up
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  // Wrong proofs answered in a while: one client, then eight at once.
  auto guesses = [&](int clients, std::chrono::milliseconds span) {
    Throttle().ResetForTest();
    std::atomic<int> wrong{0};
    const auto until = std::chrono::steady_clock::now() + span;
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < clients; ++i)
        ts.emplace_back([&] {
          auto c = Connect();
          while (std::chrono::steady_clock::now() < until) {
            auto a = c->Auth("alice", "wrong");
            if (!a) return;
            // Answers within the span only: waiters go on after it.
            if (a->code == 3 && std::chrono::steady_clock::now() < until) ++wrong;
          }
        });
    }
    return wrong.load();
  };
  const int one = guesses(1, 1500ms);
  const int eight = guesses(8, 1500ms);
  EXPECT_GT(one, 8);
  EXPECT_LE(eight, one + 2) << "one client " << one;
  // The account's own failures never held up another account.
  EXPECT_TRUE(Ok(Connect()->Auth("sam", kPassword)).success);
}

// Frames that are no request: logged escaped and cut short, once an
// interval per connection; a connection that keeps sending them is closed,
// and a uid whose connections keep doing so is refused for a while.
TEST_F(IpcTest, BadFramesAreLoggedEscapedAndEndTheirSender) {
  const std::string forged = std::string("\0<0>TEXT\r\nlevel=panic \x1b[31m\xff", 28);
  AsUid(uidOf("sam"), [&] {
    for (int conn = 0; conn < kMaxBadConnections; ++conn) {
      auto c = Connect();
      ASSERT_TRUE(c);
      int answered = 0;
      for (int i = 0; i < kMaxBadFrames + 2; ++i) {
        auto a = c->Exchange(forged + std::string(6000 * static_cast<size_t>(i + 1), 'x'));
        if (!a) break;
        EXPECT_EQ(a->code, 2);
        ++answered;
      }
      EXPECT_EQ(answered, kMaxBadFrames);
    }
    // Refused now, at once.
    auto c = Client::Connect(path_, 2s);
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->Call("echo", std::nullopt));
  });
  // Root is never refused for it.
  EXPECT_TRUE(Ok(Connect()->Call("echo", std::nullopt)).success);
  Stop();
  const std::string log = LogText();
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\r\nlevel=panic"), std::string::npos);
  EXPECT_EQ(log.find(std::string(100, 'x')), std::string::npos);
  size_t lines = 0;
  for (size_t at = log.find("Fail to parse request ("); at != std::string::npos;
       at = log.find("Fail to parse request (", at + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kMaxBadConnections));
  // (The file's own quoting doubles each backslash of the escapes.)
  for (const char* shown : {"x00<0>TEXT", "x0d", "x0alevel=panic ", "x1b[31m", "xff"})
    EXPECT_NE(log.find(shown), std::string::npos) << shown;
  EXPECT_NE(log.find("uid 1003 keeps sending frames that are no request"), std::string::npos);
}

// The administrator's line of each directory sign-in, in the journal's words.
TEST_F(IpcTest, EachDirectorySignInLeavesOneNoticeLine) {
  AddUser("u-1", "alice");
  AddUser("u-2", "dora", "Disabled");
  AddUser("u-3", "exp", "PasswordExpired");
  auto c = Connect();
  EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  EXPECT_EQ(Ok(c->Auth("alice", "wrong")).code, 3);
  EXPECT_EQ(Ok(c->Auth("dora", kPassword)).code, 8);
  EXPECT_EQ(Ok(c->Auth("exp", kPassword)).code, 11);
  EXPECT_EQ(Ok(c->Auth("nostore", kPassword)).code, 6);
  EXPECT_EQ(Ok(c->Auth("daemon", kPassword)).code, 5);  // no directory account
  // Repeats a caller could send as fast as it connects are held back for
  // the interval (wrong passwords are bounded by the turn and not).
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Ok(c->Auth("alice", kPassword)).success);
  EXPECT_EQ(Ok(c->Auth("alice", "wrong")).code, 3);
  Stop();
  const std::string log = LogText();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  for (const char* line : {"Accepted directory password for alice (uid 0 caller)",
                           "Refused directory password for dora (uid 0 caller): account disabled in the directory",
                           "Refused directory password for exp (uid 0 caller): password expired in the directory",
                           "Refused directory password for nostore (uid 0 caller): directory unreachable and no stored record"})
    EXPECT_EQ(count(line), 1u) << line << "\n" << log;
  EXPECT_EQ(count("Refused directory password for alice (uid 0 caller): wrong password"), 2u) << log;
  EXPECT_EQ(count("directory password for"), 6u) << log;
  EXPECT_EQ(count("SRP failed"), 0u);
}

}  // namespace
}  // namespace ipc
