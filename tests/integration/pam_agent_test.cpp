// The PAM module against the real agent, the cloud simulator and a fixture
// accounts root, driven by a PAM application under libpam_wrapper.
#include <security/_pam_types.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <thread>

#include "agent_harness.h"
#include "ipc/client/client.h"
#include "pam_harness.h"
#include "srp/srp.h"

namespace testsupport {
namespace {

constexpr char kAlicePassword[] = "Correct horse 7";

class PamAgentTest : public AgentHarness {
 protected:
  void SetUp() override {
    SetUpDevice("approved", "approved");
    // dora is a local account too (alice is one of the fixture's).
    std::ofstream(tmp_ / "accounts/etc/passwd", std::ios::app) << "dora:x:1002:1002::/home/dora:/bin/bash\n";
    PutUser("u-alice", "alice", kAlicePassword, "Active");
    PutUser("u-dora", "dora", "Dora's password", "Disabled");
    StartAgentOnSocket();
    ASSERT_TRUE(Eventually([&] { return CloudConnected(); }, 30s)) << ServiceLog();
  }

  std::string Sock() const { return tmp_ / "agent.sock"; }

  void StartAgentOnSocket() {
    auto env = Env();
    env["PLENX_PIPE_PATH"] = Sock();
    agent_ = std::make_unique<Process>(PLENX_AGENT_BIN, std::vector<std::string>{}, env, tmp_ / "agent.out");
  }

  bool CloudConnected() {
    auto c = ipc::client::Client::Connect(Sock(), 2s);
    if (!c) return false;
    auto a = (*c)->Call("check_websocket_connected", std::nullopt);
    return a && a->success && a->json["data"].value("ready", false);
  }

  // A directory user with the directory's password scheme.
  void PutUser(const std::string& id, const std::string& name, const std::string& password,
               const std::string& status) {
    const std::string salt = srp::NewSaltHex();
    const core::json::Json user{{"id", id},
                                {"username", name},
                                {"displayName", name},
                                {"hashType", "sha256"},
                                {"hashMeta", ""},
                                {"srpVerifier", srp::PasswordVerifier(salt, id, password)},
                                {"srpSalt", salt},
                                {"userStatus", status},
                                {"uid", 1001},
                                {"gid", 1001},
                                {"privilege", "general"},
                                {"version", 1}};
    ASSERT_NE(Http(control_, "POST", "/users", user.dump()).find("stored"), std::string::npos);
  }

  // Without a list of directory accounts (the module asks the agent about
  // everybody) unless a test points the module at the agent's own.
  std::string Plenx(const std::string& args = "") const {
    return "auth required " + PamStacks::Module() + " socket=" + Sock() + " managed_list=" + NoList() + " debug " +
           args;
  }
  std::string NoList() const { return tmp_ / "no-list"; }
  std::string List() const { return Data() + "/managed_accounts"; }

  // The activity texts the simulator received on "log".
  std::string Events() { return Received("log").dump(); }
  bool EventuallyEvent(const std::string& text) {
    return Eventually([&] { return Events().find(text) != std::string::npos; }, 15s);
  }

  static std::string Host() {
    char buf[HOST_NAME_MAX + 1] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
  }

  PamStacks stacks_{tmp_ / "pam.d", tmp_ / "accounts"};
};

TEST_F(PamAgentTest, DirectoryVerdictsReachTheUserAndTheDirectory) {
  stacks_.Service("login", {Plenx()});

  const PamRun ok = stacks_.Authenticate("login", "alice", kAlicePassword);
  EXPECT_EQ(ok.authenticate, PAM_SUCCESS) << ok.output;
  EXPECT_EQ(ok.setcred, PAM_SUCCESS);
  EXPECT_TRUE(EventuallyEvent("alice has signed in to " + Host() + " successfully.")) << Events();

  const PamRun wrong = stacks_.Authenticate("login", "alice", "correct horse 7");
  EXPECT_EQ(wrong.authenticate, PAM_AUTH_ERR) << wrong.output;
  EXPECT_TRUE(EventuallyEvent("alice has failed to sign in to " + Host() + ".")) << Events();

  for (const char* refused : {"zed", "Guest"}) {
    const PamRun r = stacks_.Authenticate("login", refused, "anything");
    EXPECT_EQ(r.authenticate, PAM_USER_UNKNOWN) << refused << "\n" << r.output;
  }

  const PamRun disabled = stacks_.Authenticate("login", "dora", "Dora's password");
  EXPECT_EQ(disabled.authenticate, PAM_PERM_DENIED) << disabled.output;
  EXPECT_TRUE(disabled.Said("conv error: account disabled in the directory")) << disabled.output;
  const PamRun quiet = stacks_.Authenticate("login", "dora", "Dora's password", {}, /*silent=*/true);
  EXPECT_EQ(quiet.authenticate, PAM_PERM_DENIED);
  EXPECT_FALSE(quiet.Said("conv error")) << quiet.output;
  EXPECT_TRUE(EventuallyEvent("dora has failed to sign in to")) << Events();

  // only the directory's own users are reported, never a name it refused
  const std::string events = Events();
  EXPECT_EQ(events.find("zed"), std::string::npos) << events;
  EXPECT_EQ(events.find("Guest"), std::string::npos) << events;

  // the log lines name the user and the verdict, never the password
  for (const PamRun* r : {&ok, &wrong, &disabled}) {
    const std::string lines = r->SyslogLines();
    EXPECT_NE(lines.find("directory sign-in of"), std::string::npos) << r->output;
    EXPECT_EQ(lines.find("orrect horse"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Dora's password"), std::string::npos) << lines;
  }
}

TEST_F(PamAgentTest, NoActivityRecordsNothing) {
  stacks_.Service("login", {Plenx("no_activity")});
  EXPECT_EQ(stacks_.Authenticate("login", "alice", kAlicePassword).authenticate, PAM_SUCCESS);
  EXPECT_EQ(stacks_.Authenticate("login", "alice", "wrong").authenticate, PAM_AUTH_ERR);
  // a later event with activity on proves the uploader ran meanwhile
  stacks_.Service("login2", {Plenx()});
  EXPECT_EQ(stacks_.Authenticate("login2", "dora", "Dora's password").authenticate, PAM_PERM_DENIED);
  ASSERT_TRUE(EventuallyEvent("dora has failed to sign in to")) << Events();
  // alice's success was not recorded (the directory sync may record others);
  // her wrong password was, by the agent itself
  EXPECT_EQ(Events().find("alice has signed in"), std::string::npos) << Events();
  EXPECT_NE(Events().find("alice has failed to sign in"), std::string::npos) << Events();
}

TEST_F(PamAgentTest, OfflineSignInFromTheStoredRecordWhileTheCloudIsMuted) {
  stacks_.Service("login", {Plenx()});
  ASSERT_EQ(stacks_.Authenticate("login", "alice", kAlicePassword).authenticate, PAM_SUCCESS);  // stores the record
  Http(control_, "POST", "/mute", R"({"channel":"user"})");
  // An answer younger than the broker's 3 s spacing would serve without a query.
  std::this_thread::sleep_for(3100ms);

  const PamRun offline = stacks_.Authenticate("login", "alice", kAlicePassword);
  EXPECT_EQ(offline.authenticate, PAM_SUCCESS) << offline.output << ServiceLog();
  EXPECT_GE(offline.took, 5s);  // the agent waited for the cloud first
  EXPECT_TRUE(LogHas("fallback to get db user data"));
  EXPECT_EQ(stacks_.Authenticate("login", "alice", "wrong").authenticate, PAM_AUTH_ERR);
}

TEST_F(PamAgentTest, TryFirstPassTakesThePasswordOfAnEarlierModule) {
  stacks_.Service("login", {"auth optional " + PamStacks::SetItems(), Plenx("try_first_pass")});
  const PamRun r = stacks_.Authenticate("login", "alice", "", {{"PAM_AUTHTOK", kAlicePassword}});
  EXPECT_EQ(r.authenticate, PAM_SUCCESS) << r.output;
  EXPECT_EQ(r.prompts, 0);
}

// The profile's control values, pam_permit/pam_deny standing in for pam_unix
// in a stack numbered the way pam-auth-update writes common-auth.
TEST_F(PamAgentTest, ProfileEndsTheStackOnlyOnTheDirectorysVerdict) {
  const std::string args = "socket=" + Sock() + " managed_list=" + NoList();
  auto stack = [&](const std::string& standIn) {
    stacks_.Service("common-auth", {PamStacks::ProfileLine("Auth-Initial", 2, args),
                                    "auth [success=1 default=ignore] " + standIn + " try_first_pass",
                                    "auth requisite pam_deny.so", "auth required pam_permit.so"});
  };
  struct Case {
    const char* user;
    std::string password;
    const char* standIn;
    int expected;
  };
  const Case cases[] = {
      // a local-only account: the stand-in decides
      {"zed", "local", "pam_permit.so", PAM_SUCCESS},
      {"zed", "local", "pam_deny.so", PAM_AUTH_ERR},
      // the directory's user: its verdict holds whatever the stand-in says
      {"alice", kAlicePassword, "pam_deny.so", PAM_SUCCESS},
      {"alice", "an old local password", "pam_permit.so", PAM_AUTH_ERR},
      {"dora", "Dora's password", "pam_permit.so", PAM_PERM_DENIED},
  };
  for (const auto& c : cases) {
    stack(c.standIn);
    const PamRun r = stacks_.Authenticate("common-auth", c.user, c.password);
    EXPECT_EQ(r.authenticate, c.expected) << c.user << " with " << c.standIn << "\n" << r.output;
    // a name without a local account is never asked for by this module
    EXPECT_EQ(r.prompts, std::string(c.user) == "zed" ? 0 : 1) << c.user;
  }

  // a stopped agent is unavailable within the time-out, and the stand-in
  // then decides for everybody
  ASSERT_EQ(StopAgent(), 0);
  stacks_.Service("login", {Plenx("timeout=3")});
  const PamRun alone = stacks_.Authenticate("login", "alice", kAlicePassword);
  EXPECT_EQ(alone.authenticate, PAM_AUTHINFO_UNAVAIL) << alone.output;
  EXPECT_LT(alone.took, 3s);
  stack("pam_permit.so");
  const PamRun down = stacks_.Authenticate("common-auth", "alice", "an old local password");
  EXPECT_EQ(down.authenticate, PAM_SUCCESS) << down.output;
  EXPECT_TRUE(down.Said("agent unreachable")) << down.output;
}

// The agent lists the local accounts its directory manages; with that list
// a local-only account signs in through the next module at once, whether
// the agent answers or hangs, and its name never reaches the directory. A
// directory user's sign-in with a hung agent ends within the time-out.
TEST_F(PamAgentTest, OnlyTheDirectorysAccountsReachTheAgent) {
  std::ofstream(tmp_ / "accounts/etc/passwd", std::ios::app) << "lou:x:1003:1003::/home/lou:/bin/bash\n";
  ASSERT_TRUE(Eventually([&] { return Slurp(List()) == "alice\ndora\n"; }, 20s)) << Slurp(List()) << ServiceLog();
  EXPECT_EQ(ModeOf(List()), 0644u);

  const std::string args = "socket=" + Sock() + " managed_list=" + List() + " timeout=2";
  stacks_.Service("common-auth", {PamStacks::ProfileLine("Auth-Initial", 2, args),
                                  "auth [success=1 default=ignore] pam_permit.so try_first_pass",
                                  "auth requisite pam_deny.so", "auth required pam_permit.so"});
  stacks_.Service("account", {"account [success=ok perm_denied=bad default=ignore] " + PamStacks::Module() + " " + args,
                              "account required pam_permit.so"});
  auto queriesFor = [&](const std::string& name) {
    const std::string sent = Received("user").dump();
    size_t n = 0;
    for (auto at = sent.find('"' + name + '"'); at != std::string::npos; at = sent.find('"' + name + '"', at + 1)) ++n;
    return n;
  };
  const size_t louBefore = queriesFor("lou");

  const PamRun ok = stacks_.Authenticate("common-auth", "alice", kAlicePassword);
  EXPECT_EQ(ok.authenticate, PAM_SUCCESS) << ok.output;
  EXPECT_TRUE(ok.Said("directory sign-in of alice: signed in")) << ok.output;
  const PamRun lou = stacks_.Authenticate("common-auth", "lou", "local");
  EXPECT_EQ(lou.authenticate, PAM_SUCCESS) << lou.output;
  EXPECT_FALSE(lou.Said("directory")) << lou.output;
  EXPECT_EQ(stacks_.Run("account", "lou", "", {.account = true}).account, PAM_SUCCESS);

  // The agent hangs.
  agent_->Signal(SIGSTOP);
  const PamRun louHung = stacks_.Authenticate("common-auth", "lou", "local");
  const PamRun louAccount = stacks_.Run("account", "lou", "", {.account = true});
  const PamRun aliceHung = stacks_.Authenticate("common-auth", "alice", kAlicePassword);
  agent_->Signal(SIGCONT);
  EXPECT_EQ(louHung.authenticate, PAM_SUCCESS) << louHung.output;
  EXPECT_LT(louHung.took, 500ms);
  EXPECT_EQ(louAccount.account, PAM_SUCCESS) << louAccount.output;
  EXPECT_LT(louAccount.took, 500ms);
  // falls through to the stand-in once the time-out has passed
  EXPECT_TRUE(aliceHung.Said("directory sign-in of alice: timed out")) << aliceHung.output;
  EXPECT_GE(aliceHung.took, 2s);
  EXPECT_LT(aliceHung.took, 3500ms);

  EXPECT_EQ(queriesFor("lou"), louBefore);
}

}  // namespace
}  // namespace testsupport
