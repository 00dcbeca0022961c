// Who may sign in as whom, over the real socket and the real PAM module,
// against the agent and the cloud simulator: only ordinary local accounts
// whose directory record names them, callers other than root only as
// themselves, limits per connection and per account.
#include <security/_pam_types.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <climits>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_harness.h"
#include "ipc/client/client.h"
#include "pam_harness.h"
#include "srp/srp.h"

namespace testsupport {
namespace {

using ipc::client::Client;

constexpr char kPassword[] = "Directory pw 42";
constexpr uid_t kBob = 1004;  // an ordinary user with a desktop session

class TrustBoundaryTest : public AgentHarness {
 protected:
  void SetUp() override {
    envOverrides_ = {{"PLENX_HANDSHAKE_TIMEOUT_MS", "1500"},
                     {"PLENX_SIGNIN_DELAY_MS", "100"},
                     {"PLENX_SIGNIN_DELAY_CAP_MS", "400"},
                     {"PLENX_SIGNIN_WINDOW_MS", "3000"},
                     {"PLENX_SIGNIN_RATE_WINDOW_MS", "3000"}};
    SetUpDevice("approved", "approved");
    std::ofstream(tmp_ / "accounts/etc/passwd", std::ios::app) << "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
                                                                << "sam:x:1003:1003::/home/sam:/bin/bash\n"
                                                                << "bob:x:1004:1004::/home/bob:/bin/bash\n"
                                                                << "carl:x:1005:1005::/home/carl:/bin/bash\n"
                                                                << "dave:x:1006:1006::/home/dave:/bin/bash\n";
    // Other users reach the socket and the stacks, as under /run and /etc.
    ::chmod(tmp_.Path().c_str(), 0755);
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return CloudConnected(); }, 30s)) << ServiceLog();
  }

  bool CloudConnected() {
    auto c = Client::Connect(Socket(), 2s);
    if (!c) return false;
    auto a = (*c)->Call("check_websocket_connected", std::nullopt);
    return a && a->success && a->json["data"].value("ready", false);
  }

  void PutUser(const std::string& id, const std::string& name, const std::string& verifier = "",
               const std::string& status = "Active") {
    const std::string salt = srp::NewSaltHex();
    const core::json::Json user{{"id", id},
                                {"username", name},
                                {"displayName", name},
                                {"hashType", "sha256"},
                                {"hashMeta", ""},
                                {"srpVerifier", verifier.empty() ? srp::PasswordVerifier(salt, id, kPassword) : verifier},
                                {"srpSalt", salt},
                                {"userStatus", status},
                                {"privilege", "general"},
                                {"version", 1}};
    ASSERT_NE(Http(control_, "POST", "/users", user.dump()).find("stored"), std::string::npos);
  }

  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(Socket(), 10s);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  std::string Plenx(const std::string& args = "") const {
    return "auth required " + PamStacks::Module() + " socket=" + Socket() + " debug " + args;
  }
  std::string Events() { return Received("log").dump(); }
  size_t Count(const std::string& text, const std::string& in) {
    size_t n = 0;
    for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  }
  static std::string Host() {
    char buf[HOST_NAME_MAX + 1] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
  }

  PamStacks stacks_{tmp_ / "pam.d", tmp_ / "accounts"};
};

// Runs `f` on a thread whose effective uid is `uid` (the raw call changes
// that thread only): a process of that user talking to the socket.
void AsUid(uid_t uid, const std::function<void()>& f) {
  std::thread t([&] {
    // Group and supplementary groups too: root's group may open what others may not.
    ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
    ASSERT_EQ(::syscall(SYS_setresgid, -1, uid, -1), 0);
    ASSERT_EQ(::syscall(SYS_setresuid, -1, uid, -1), 0);
    f();
  });
  t.join();
}

TEST_F(TrustBoundaryTest, OnlyOrdinaryLocalAccountsTheDirectoryNamesSignIn) {
  const char* directory[] = {"root", "ROOT", "daemon", "zezazezuvodezo", "ghost", "\u017Fam", "Alice", "bob"};
  for (const char* name : directory) PutUser(std::string("u-") + name, name);
  stacks_.Service("login", {Plenx()});
  const struct {
    const char* typed;
    int pam;
    bool cloudAsked;
  } rows[] = {
      {"root", PAM_USER_UNKNOWN, false},
      {"ROOT", PAM_USER_UNKNOWN, false},
      {"daemon", PAM_USER_UNKNOWN, false},
      {"zezazezuvodezo", PAM_USER_UNKNOWN, false},
      {"ghost", PAM_USER_UNKNOWN, false},    // no local account
      {"\u017Fam", PAM_USER_UNKNOWN, false},  // the record's own spelling
      {"sam", PAM_USER_UNKNOWN, true},       // local, but no record names it
      {"alice", PAM_SUCCESS, true},          // record "Alice": ASCII case only
      {"bob", PAM_SUCCESS, true},
  };
  // The agent's own directory sync asks for local accounts by name at times:
  // only what each attempt adds counts.
  auto asked = [&](const char* name) { return Count(core::json::Json(name).dump(), Received("user").dump()); };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    const size_t before = asked(r.typed);
    const PamRun run = stacks_.Authenticate("login", r.typed, kPassword);
    EXPECT_EQ(run.authenticate, r.pam) << run.output;
    // The agent keeps the same rule when asked directly, at once.
    auto c = Connect();
    const auto t0 = std::chrono::steady_clock::now();
    auto a = c->Auth(r.typed, kPassword);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->success, r.pam == PAM_SUCCESS) << a->json.dump();
    if (!r.cloudAsked) {
      EXPECT_EQ(a->code, 5);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
      EXPECT_EQ(asked(r.typed), before);
    } else {
      EXPECT_GT(asked(r.typed), before);
    }
  }
}

// A screen locker runs PAM as its user: that user signs in with the
// directory password, nobody else does, and nothing else is allowed.
TEST_F(TrustBoundaryTest, CallersOtherThanRootOnlyCheckTheirOwnPassword) {
  PutUser("u-bob", "bob");
  PutUser("u-alice", "alice");
  stacks_.Service("locker", {Plenx()});
  const PamRun own = stacks_.Run("locker", "bob", kPassword, {.uid = static_cast<int>(kBob)});
  EXPECT_EQ(own.authenticate, PAM_SUCCESS) << own.output << ServiceLog();
  const PamRun other = stacks_.Run("locker", "alice", kPassword, {.uid = static_cast<int>(kBob)});
  EXPECT_NE(other.authenticate, PAM_SUCCESS) << other.output;
  const PamRun wrong = stacks_.Run("locker", "bob", "not it", {.uid = static_cast<int>(kBob)});
  EXPECT_EQ(wrong.authenticate, PAM_AUTH_ERR) << wrong.output;

  AsUid(kBob, [&] {
    auto c = Connect();
    ASSERT_TRUE(c);
    for (const char* action : {"get_random_key", "set_connected", "add_activity", "check_login", "user_info", "sync_now"}) {
      auto a = c->Call(action, core::json::Json{{"username", "bob"}, {"name", "alice"}, {"connected", false}});
      ASSERT_TRUE(a) << action;
      EXPECT_FALSE(a->success) << action;
      EXPECT_EQ(a->code, 4) << action;
    }
    auto signedIn = c->Auth("bob", kPassword);
    ASSERT_TRUE(signedIn && signedIn->success);
    auto key = c->Call("get_random_key", core::json::Json{{"username", "bob"}});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->code, 4);
    auto off = c->Call("set_connected", core::json::Json{{"connected", false}});
    ASSERT_TRUE(off);
    EXPECT_EQ(off->code, 4);
  });
  EXPECT_TRUE(CloudConnected());  // the link was not switched off
}

TEST_F(TrustBoundaryTest, OneUsersConnectionsLeaveRootItsSignInAndStalledOnesAreDropped) {
  PutUser("u-alice", "alice");
  std::vector<std::unique_ptr<Client>> idle;
  AsUid(kBob, [&] {
    for (int i = 0; i < 255; ++i) {
      auto c = Client::Connect(Socket(), 2s);
      if (c) idle.push_back(std::move(*c));
    }
  });
  stacks_.Service("login", {Plenx()});
  const PamRun r = stacks_.Authenticate("login", "alice", kPassword);
  EXPECT_EQ(r.authenticate, PAM_SUCCESS) << r.output;
  EXPECT_LT(r.took, 3s);
  EXPECT_TRUE(LogHas("too many connections of uid 1004"));

  // A handshake that stops after its first step is closed at its deadline.
  auto stalled = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  auto first = stalled->Call("auth", core::json::Json{{"username", "alice"}});
  ASSERT_TRUE(first && first->success);
  EXPECT_FALSE(stalled->Receive());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
}

TEST_F(TrustBoundaryTest, WrongProofsAreSlowedDownRecordedAndForgotten) {
  PutUser("u-bob", "bob");
  PutUser("u-alice", "alice");
  auto c = Connect();
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = c->Auth("bob", "guess " + std::to_string(i));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 3);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
  }
  // Four free, then 100, 200, 400 ms and the cap from there on: each wrong
  // proof holds the account's turn that long.
  for (int i = 0; i < 20; ++i) {
    const auto want = i < 4 ? 0ms : std::min(100ms * (1 << (i - 4)), 400ms);
    EXPECT_GE(took[i], want * 9 / 10) << i;
    EXPECT_LT(took[i], want + 1s) << i;
  }
  // The agent recorded every failure itself (this client reported none).
  const std::string failed = "bob has failed to sign in to " + Host() + ".";
  ASSERT_TRUE(Eventually([&] { return Count(failed, Events()) >= 20; }, 20s)) << Events();
  EXPECT_EQ(Count(failed, Events()), 20u);

  // After the window the right password signs in without a delay.
  std::this_thread::sleep_for(3100ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = Connect()->Auth("bob", kPassword);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // The PAM module reports a wrong password too: it is recorded once.
  stacks_.Service("login", {Plenx()});
  EXPECT_EQ(stacks_.Authenticate("login", "alice", "wrong").authenticate, PAM_AUTH_ERR);
  EXPECT_EQ(stacks_.Authenticate("login", "alice", kPassword).authenticate, PAM_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Events().find("alice has signed in to") != std::string::npos; }, 20s));
  EXPECT_EQ(Count("alice has failed to sign in to", Events()), 1u) << Events();
}

// The account phase (an SSH key needs no password): a managed account is let
// in only while the directory has it active; other accounts are not ours.
TEST_F(TrustBoundaryTest, AccountPhaseFollowsTheDirectoryStatus) {
  PutUser("u-bob", "bob");
  PutUser("u-carl", "carl", "", "Disabled");
  stacks_.Service("sshd", {PamStacks::ProfileLine("Account", 0, "socket=" + Socket()), "account required pam_permit.so"});
  const struct {
    const char* user;
    int want;
  } rows[] = {{"bob", PAM_SUCCESS}, {"carl", PAM_PERM_DENIED}, {"sam", PAM_SUCCESS}, {"root", PAM_SUCCESS}};
  for (const auto& r : rows) {
    const PamRun run = stacks_.Run("sshd", r.user, "", {.account = true});
    EXPECT_EQ(run.account, r.want) << r.user << "\n" << run.output;
  }
  // A user's own process may ask about that user only.
  EXPECT_EQ(stacks_.Run("sshd", "bob", "", {.uid = static_cast<int>(kBob), .account = true}).account, PAM_SUCCESS);
  AsUid(kBob, [&] {
    auto c = Connect();
    ASSERT_TRUE(c);
    auto other = c->Call("check_account", core::json::Json{{"username", "carl"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->code, 4);
  });
}

// v = 0 and v = N make the key independent of the password: such records
// are neither used nor stored.
TEST_F(TrustBoundaryTest, VerifiersOutsideOneToNAreRefused) {
  const std::string n = srp::KnownGroups().at(srp::RFC5054Group2048).n.Hex();
  PutUser("u-carl", "carl", "0");
  PutUser("u-dave", "dave", n);
  for (const char* name : {"carl", "dave"}) {
    SCOPED_TRACE(name);
    auto c = Connect();
    auto first = c->Call("auth", core::json::Json{{"username", name}});
    ASSERT_TRUE(first && first->success) << (first ? first->json.dump() : first.error().Message());
    auto b = c->Exchange(R"({"A_base64":"Ag=="})");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->json["B_base64"].is_null()) << b->json.dump();
    // The client may also give up on the missing B: either way, no sign-in.
    auto whole = Connect()->Auth(name, kPassword);
    EXPECT_FALSE(whole && whole->success);
  }
  ASSERT_TRUE(Eventually([&] { return LogCount("verifier out of range") >= 2; }, 10s)) << ServiceLog();
  SQLite::Database v(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(v.execAndGet("SELECT count(*) FROM user_table WHERE userid IN ('u-carl', 'u-dave')").getInt(), 0);
}

}  // namespace
}  // namespace testsupport
