// The account side of directory synchronisation under stress, with the real
// agent, the simulator's directory and real shadow-utils on a fixture root:
// the agent killed at every step of a change, a sync thread racing the
// answers, and a rename that fails while the user is busy. Throughout, the
// rows the sign-in side keeps (the user's random row and last sign-in time)
// must survive, and the accounts must end as the directory says.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_harness.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// A stand-in usermod: counts its runs in "count"; the run named by the file
// "stop" ("N after" or "N before") records its pid in "stopped" and blocks,
// after or before running the real tool; while the file "busy" exists a
// rename fails as the real tool does for a user with a running process.
constexpr char kStandIn[] = R"(#!/bin/sh
here=$(dirname "$0")
n=$(( $(cat "$here/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$here/count"
case " $* " in *" -l "*) if [ -e "$here/busy" ]; then
  echo "usermod: user alice is currently used by process 4242"; exit 8; fi;; esac
stop=$(cat "$here/stop" 2>/dev/null)
if [ "$stop" = "$n before" ]; then echo $$ > "$here/stopped"; exec sleep 600; fi
/usr/sbin/usermod "$@"
rc=$?
if [ "$stop" = "$n after" ]; then echo $$ > "$here/stopped"; exec sleep 600; fi
exit $rc
)";

class DirectoryCrashTest : public AgentHarness {
 protected:
  void SetUp() override {
    fs::create_directories(tools());
    Put(tools() / "usermod", kStandIn);
    fs::permissions(tools() / "usermod", fs::perms::owner_all);
    envOverrides_["PLENX_ACCOUNT_TOOLS"] = tools().string();
    SetUpDevice("approved", "approved");
  }
  void TearDown() override {
    KillStopped();
    if (agent_ && agent_->Running()) agent_->Signal(SIGKILL);
  }

  fs::path tools() const { return tmp_.Path() / "tools"; }
  std::string Passwd() const { return Slurp(tmp_ / "accounts/etc/passwd"); }
  bool HasAccountLine(const std::string& prefix) const {
    return ("\n" + Passwd()).find("\n" + prefix) != std::string::npos;
  }
  void Post(const std::string& path, const std::string& body) { Http(control_, "POST", path, body); }
  // The directory changes the user and tells the agent.
  void Change(const std::string& body) {
    Post("/users/change", body);
    ASSERT_TRUE(Eventually([&] {
      return Http(control_, "POST", "/user-changed", R"({"id":"u-alice"})").find("\"sent\":1") != std::string::npos;
    }, 10s));
  }
  void KillStopped() {
    const std::string pid = Slurp(tools() / "stopped");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    fs::remove(tools() / "stopped");
  }

  // The rows of u-alice the sign-in side keeps: "name last_login random".
  std::string Rows() try {
    SQLite::Database r(Data() + "/random.db", SQLite::OPEN_READONLY);
    SQLite::Statement u(r, "SELECT username, last_login FROM user WHERE userid = 'u-alice'");
    std::string out = u.executeStep() ? u.getColumn(0).getString() + " " + u.getColumn(1).getString() : "-";
    SQLite::Statement k(r, "SELECT count(*) FROM random WHERE userid = 'u-alice'");
    k.executeStep();
    return out + " " + k.getColumn(0).getString();
  } catch (const std::exception&) {
    return "-";  // the agent has not created the store yet
  }
  // Disabled as the agent does it: expired on day 1.
  bool Disabled(const std::string& name) const {
    std::istringstream in(Slurp(tmp_ / "accounts/etc/shadow"));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(name + ":")) continue;
      const auto f = AccountFields(line);
      return f.size() > 7 && f[7] == "1";
    }
    return false;
  }
  std::string VerifierName() try {
    SQLite::Database v(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
    SQLite::Statement s(v, "SELECT username FROM user_table WHERE userid = 'u-alice'");
    return s.executeStep() ? s.getColumn(0).getString() : "-";
  } catch (const std::exception&) {
    return "-";
  }
  // A sign-in happened: its time and the user's random key.
  void SeedSignInRows() {
    SQLite::Database r(Data() + "/random.db", SQLite::OPEN_READWRITE);
    r.exec("UPDATE user SET last_login = 777 WHERE userid = 'u-alice'");
    r.exec("INSERT OR REPLACE INTO random (userid, value, type, algo) VALUES ('u-alice', x'00112233', 2, 'aes')");
  }
  // Started, synchronised, and the user stored with its sign-in rows.
  void StartAndAdopt() {
    Post("/users", R"({"id":"u-alice","username":"alice","password":"pw","privilege":"administrator","displayName":"Alice"})");
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return VerifierName() == "alice"; }, 20s)) << ServiceLog();
    SeedSignInRows();
  }
};

// Two states of the user that differ in every step an answer takes: enabled
// state, privilege, full name and name.
struct UserState {
  const char* change;
  const char* account;  // the passwd line's start once landed
  const char* name;
};
constexpr UserState kStates[] = {
    {R"({"id":"u-alice","username":"alan","userStatus":"Disabled","privilege":"general","displayName":"Alan B"})",
     "alan:x:1001:1001:Alan B:", "alan"},
    {R"({"id":"u-alice","username":"alice","userStatus":"Active","privilege":"administrator","displayName":"Alice A"})",
     "alice:x:1001:1001:Alice A:", "alice"},
};

TEST_F(DirectoryCrashTest, KilledAtEveryStepOfAChangeLosesNoRowAndConverges) {
  ASSERT_NO_FATAL_FAILURE(StartAndAdopt());
  // Each round flips the user to the other state and kills the agent at
  // one more run of usermod, after or before it took effect.
  // A change takes four runs: enabled state, privilege, full name, name.
  int round = 0;
  for (int step = 1; step <= 4; ++step) {
    for (const char* when : {"before", "after"}) {
      const UserState& want = kStates[round++ % 2];
      SCOPED_TRACE(std::string("usermod run ") + std::to_string(step) + " " + when + ", to " + want.name);
      Put(tools() / "count", "0");
      Put(tools() / "stop", std::to_string(step) + " " + when);
      ASSERT_NO_FATAL_FAILURE(Change(want.change));
      ASSERT_TRUE(Eventually([&] { return !Slurp(tools() / "stopped").empty(); }, 15s)) << ServiceLog();
      fs::remove(tools() / "stop");
      agent_->Signal(SIGKILL);
      (void)agent_->Wait(5s);
      KillStopped();
      // Under either name, the sign-in rows are still there.
      const std::string rows = Rows();
      EXPECT_TRUE(rows.ends_with(" 777 1")) << rows;
      StartAgent();
      // The session set-up's synchronisation finishes the change.
      ASSERT_TRUE(Eventually([&] { return HasAccountLine(want.account) && VerifierName() == want.name; }, 30s))
          << Passwd() << ServiceLog();
      EXPECT_TRUE(Eventually([&] { return Rows() == std::string(want.name) + " 777 1"; }, 5s)) << Rows();
      EXPECT_EQ(Disabled(want.name), std::string(want.name) == "alan") << Slurp(tmp_ / "accounts/etc/shadow");
    }
  }
  agent_->Signal(SIGKILL);
  (void)agent_->Wait(5s);
}

// The sync thread pushes stored records onto the accounts every 100 ms
// while answers rename and demote the user.
TEST_F(DirectoryCrashTest, SyncThreadRacingAnswersUndoesNothingAndLosesNoRow) {
  // The sync thread runs every 100 ms (the smallest period, 5 units of 20 ms).
  envOverrides_["PLENX_PERIOD_UNIT_MS"] = "20";
  Put(Data() + "/2way_sync_period", "5");
  ASSERT_NO_FATAL_FAILURE(StartAndAdopt());
  const size_t syncsBefore = LogCount("Sync locally = true");
  for (int round = 0; round < 6; ++round) {
    const UserState& want = kStates[round % 2];
    ASSERT_NO_FATAL_FAILURE(Change(want.change));
    ASSERT_TRUE(Eventually([&] { return HasAccountLine(want.account) && VerifierName() == want.name; }, 20s))
        << Passwd() << ServiceLog();
    // Several sync ticks later the account is still as the directory says.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(HasAccountLine(want.account)) << round << "\n" << Passwd();
    const std::string group = Slurp(tmp_ / "accounts/etc/group");
    const bool inSudo = group.find("sudo:x:27:" + std::string(want.name)) != std::string::npos;
    EXPECT_EQ(inSudo, std::string(want.name) == "alice") << round << "\n" << group;
    EXPECT_EQ(Rows(), std::string(want.name) + " 777 1") << round;
  }
  // The sync thread did run throughout.
  EXPECT_GE(LogCount("Sync locally = true"), syncsBefore + 10) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(DirectoryCrashTest, BusyUserIsRenamedOnceFreeAndThenDisabled) {
  ASSERT_NO_FATAL_FAILURE(StartAndAdopt());
  Put(tools() / "busy", "");
  ASSERT_NO_FATAL_FAILURE(Change(R"({"id":"u-alice","username":"alan"})"));
  ASSERT_TRUE(Eventually([&] { return LogHas("is tried again"); }, 20s)) << ServiceLog();
  EXPECT_TRUE(HasAccountLine("alice:")) << Passwd();
  EXPECT_EQ(VerifierName(), "alice");
  fs::remove(tools() / "busy");
  // Asked again by itself, without a new notice from the directory.
  ASSERT_TRUE(Eventually([&] { return HasAccountLine("alan:") && VerifierName() == "alan"; }, 20s))
      << Passwd() << ServiceLog();
  EXPECT_EQ(Rows(), "alan 777 1");
  ASSERT_NO_FATAL_FAILURE(Change(R"({"id":"u-alice","userStatus":"Disabled"})"));
  EXPECT_TRUE(Eventually([&] { return Disabled("alan"); }, 20s)) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace testsupport
