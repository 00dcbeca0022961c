// The PAM module loaded by a real PAM application, without an agent: what
// happens when the agent is not there, hangs, or the stack line is odd.
#include <poll.h>
#include <security/_pam_types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "pam_harness.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

class PamModuleTest : public ::testing::Test {
 protected:
  std::string Sock(const std::string& name) const { return tmp_.File(name); }
  // The list of directory accounts is this test's own (missing unless a
  // test writes it), never the machine's.
  std::string List() const { return tmp_.File("managed_accounts"); }
  std::string Plenx(const std::string& args) const {
    return "auth required " + PamStacks::Module() + " managed_list=" + List() + " " + args;
  }
  // Whether a client is waiting in the socket's backlog.
  static bool Knocked(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // A socket that accepts connections into its backlog and never answers:
  // an agent that hangs.
  int Listen(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  }

  TempDir tmp_;
  PamStacks stacks_{tmp_.File("pam.d")};
};

TEST_F(PamModuleTest, AnAgentThatIsNotThereIsUnavailable) {
  // no socket at all, and a socket file an agent left behind when it stopped
  const int stale = Listen(Sock("stale.sock"));
  ::close(stale);
  for (const std::string& sock : {Sock("missing.sock"), Sock("stale.sock")}) {
    stacks_.Service("login", {Plenx("socket=" + sock + " timeout=5")});
    const PamRun r = stacks_.Authenticate("login", "alice", "secret");
    EXPECT_EQ(r.authenticate, PAM_AUTHINFO_UNAVAIL) << r.output;
    EXPECT_LT(r.took, 5s);
    EXPECT_TRUE(r.Said("directory sign-in of alice: agent unreachable")) << r.output;
    EXPECT_FALSE(r.Said("conv error")) << r.output;  // nothing for the user to act on
  }
}

TEST_F(PamModuleTest, AHangingAgentIsUnavailableWithinTheTimeout) {
  const int fd = Listen(Sock("hung.sock"));
  stacks_.Service("login", {Plenx("socket=" + Sock("hung.sock") + " timeout=1")});
  const PamRun r = stacks_.Authenticate("login", "alice", "secret");
  ::close(fd);
  EXPECT_EQ(r.authenticate, PAM_AUTHINFO_UNAVAIL) << r.output;
  EXPECT_GE(r.took, 1s);
  EXPECT_LT(r.took, 4s);
  EXPECT_TRUE(r.Said("directory sign-in of alice: timed out")) << r.output;
}

TEST_F(PamModuleTest, UnknownOptionsAreLoggedAndTheRestStillApplies) {
  stacks_.Service("login", {Plenx("nullok timeout=abc socket=" + Sock("missing.sock") + " debug")});
  const PamRun r = stacks_.Authenticate("login", "alice", "secret");
  EXPECT_EQ(r.authenticate, PAM_AUTHINFO_UNAVAIL) << r.output;
  EXPECT_TRUE(r.Said("ignoring unknown option nullok")) << r.output;
  EXPECT_TRUE(r.Said("ignoring unknown option timeout=abc")) << r.output;
  EXPECT_TRUE(r.Said("signing alice in through " + Sock("missing.sock"))) << r.output;  // debug took effect
}

TEST_F(PamModuleTest, PasswordComesFromTheStackOrThePrompt) {
  const std::string sock = "socket=" + Sock("missing.sock");
  const std::string setItems = "auth optional " + PamStacks::SetItems();
  stacks_.Service("prompt", {Plenx(sock)});
  stacks_.Service("try", {setItems, Plenx(sock + " try_first_pass")});
  stacks_.Service("use", {setItems, Plenx(sock + " use_first_pass")});

  EXPECT_EQ(stacks_.Authenticate("prompt", "alice", "pw").prompts, 1);
  // an earlier module's password is taken without asking again
  const std::map<std::string, std::string> earlier{{"PAM_AUTHTOK", "pw"}};
  EXPECT_EQ(stacks_.Authenticate("try", "alice", "pw", earlier).prompts, 0);
  EXPECT_EQ(stacks_.Authenticate("use", "alice", "pw", earlier).prompts, 0);
  // without one, try_first_pass asks and use_first_pass gives up without asking
  EXPECT_EQ(stacks_.Authenticate("try", "alice", "pw").prompts, 1);
  // (which is no wrong password: with auth_err=die it would end the stack)
  const PamRun use = stacks_.Authenticate("use", "alice", "pw");
  EXPECT_EQ(use.prompts, 0);
  EXPECT_EQ(use.authenticate, PAM_AUTHINFO_UNAVAIL) << use.output;
  // a conversation that cannot answer is no success either
  EXPECT_NE(stacks_.Authenticate("prompt", "alice", "").authenticate, PAM_SUCCESS);
}

// The profile's control values with pam_permit/pam_deny in pam_unix's place,
// numbered the way pam-auth-update writes common-auth.
TEST_F(PamModuleTest, ProfileFallsThroughToTheNextModuleWhenTheAgentIsDown) {
  const std::string args = "socket=" + Sock("missing.sock") + " timeout=2";
  for (const char* standIn : {"pam_permit.so", "pam_deny.so"}) {
    stacks_.Service("common-auth", {PamStacks::ProfileLine("Auth-Initial", 2, args),
                                    std::string("auth [success=1 default=ignore] ") + standIn + " try_first_pass",
                                    "auth requisite pam_deny.so", "auth required pam_permit.so"});
    const PamRun r = stacks_.Authenticate("common-auth", "alice", "local-password");
    EXPECT_EQ(r.authenticate, std::string(standIn) == "pam_permit.so" ? PAM_SUCCESS : PAM_AUTH_ERR)
        << standIn << "\n" << r.output;
    EXPECT_EQ(r.prompts, 1);  // the next module reuses the password typed once
  }
}

// Root, system accounts, the service account and names without an ordinary
// local account are never this module's: no prompt, no wait for the agent
// (here one that hangs), straight to the next module.
TEST_F(PamModuleTest, AccountsOutsideTheOrdinaryRangeGoToTheNextModule) {
  const int fd = Listen(Sock("hung.sock"));
  stacks_.Service("login", {Plenx("socket=" + Sock("hung.sock") + " timeout=2")});
  // The account phase ignores them (pam_permit then decides) without asking.
  stacks_.Service("account", {"account required " + PamStacks::Module() + " managed_list=" + List() +
                                  " socket=" + Sock("hung.sock") + " timeout=2",
                              "account required pam_permit.so"});
  for (const char* user : {"root", "daemon", "zezazezuvodezo", "ALICE", "nobody-here", "\u017Fam"}) {
    const PamRun r = stacks_.Authenticate("login", user, "pw");
    EXPECT_EQ(r.authenticate, PAM_USER_UNKNOWN) << user << "\n" << r.output;
    EXPECT_EQ(r.prompts, 0) << user;
    EXPECT_LT(r.took, 1s) << user;
    const PamRun a = stacks_.Run("account", user, "", {.account = true});
    EXPECT_EQ(a.account, PAM_SUCCESS) << user << "\n" << a.output;
    EXPECT_LT(a.took, 1s) << user;
  }
  ::close(fd);
}

// With the agent's list at hand, an account not on it is none of the
// module's business: ignored at once in both phases, no prompt, and no
// connection to the agent (here one that hangs), which never hears its name.
// A listed account still waits for the agent, within the time-out.
TEST_F(PamModuleTest, AccountsNotOnTheAgentsListNeverReachTheAgent) {
  const int fd = Listen(Sock("hung.sock"));
  Put(List(), "dora\n", 0644);
  const std::string args = "socket=" + Sock("hung.sock") + " timeout=1";
  stacks_.Service("login", {Plenx(args), "auth required pam_permit.so"});
  stacks_.Service("account", {"account required " + PamStacks::Module() + " managed_list=" + List() + " " + args,
                              "account required pam_permit.so"});
  for (const char* user : {"alice", "sam", "Dora"}) {
    const PamRun r = stacks_.Authenticate("login", user, "pw");
    EXPECT_EQ(r.authenticate, PAM_SUCCESS) << user << "\n" << r.output;
    EXPECT_EQ(r.prompts, 0) << user;
    EXPECT_LT(r.took, 500ms) << user;
    const PamRun a = stacks_.Run("account", user, "", {.account = true});
    EXPECT_EQ(a.account, PAM_SUCCESS) << user << "\n" << a.output;
    EXPECT_LT(a.took, 500ms) << user;
    EXPECT_FALSE(Knocked(fd)) << user;
  }
  const PamRun dora = stacks_.Authenticate("login", "dora", "pw");
  EXPECT_EQ(dora.authenticate, PAM_AUTHINFO_UNAVAIL) << dora.output;
  EXPECT_GE(dora.took, 1s);
  EXPECT_TRUE(Knocked(fd));
  ::close(fd);

  // A list anyone may rewrite is no list: the agent is asked again.
  ::chmod(List().c_str(), 0666);
  stacks_.Service("login", {Plenx("socket=" + Sock("missing.sock") + " debug")});
  const PamRun untrusted = stacks_.Authenticate("login", "alice", "pw");
  EXPECT_EQ(untrusted.authenticate, PAM_AUTHINFO_UNAVAIL) << untrusted.output;
  EXPECT_TRUE(untrusted.Said("writable by group or others")) << untrusted.output;
}

// A failed stack for a directory user is held for the module's failure
// delay, as one for a local user for pam_unix's; 0 asks for none, and an
// account the module ignores gets none from it.
TEST_F(PamModuleTest, FailedDirectorySignInsTakeTheFailureDelay) {
  Put(List(), "alice\n", 0644);
  const std::string down = "socket=" + Sock("missing.sock");
  struct Case {
    const char* user;
    std::string args;
    std::chrono::milliseconds atLeast, below;
  };
  // libpam sleeps between half and one and a half times the longest delay
  // asked for
  const Case cases[] = {
      {"alice", down + " fail_delay=1000", 500ms, 5s},
      {"alice", down + " fail_delay=0", 0ms, 400ms},
      {"sam", down + " fail_delay=1000", 0ms, 400ms},
  };
  for (const auto& c : cases) {
    stacks_.Service("login", {Plenx(c.args), "auth required pam_deny.so"});
    const PamRun r = stacks_.Authenticate("login", c.user, "pw");
    EXPECT_NE(r.authenticate, PAM_SUCCESS) << r.output;
    EXPECT_GE(r.took, c.atLeast) << c.user << " " << c.args;
    EXPECT_LT(r.took, c.below) << c.user << " " << c.args;
  }
}

}  // namespace
}  // namespace testsupport
