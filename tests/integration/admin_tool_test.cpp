// plenx-status join and leave against the simulated cloud: the cloud is
// checked before anything is written, the trusted CA reaches the agent
// through the data folder, and leave releases the device for good.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_harness.h"
#include "utils/status_record.h"

namespace testsupport {
namespace {

// Runs the built plenx-status inside a temporary host tree. Each test calls StartBareSimulator
// first, because Cloud() and the control requests need the ports it stores.
class AdminToolTest : public AgentHarness {
 protected:
  void SetUp() override {
    HostTree(tmp_ / "host").MakeMachine();
    PutAccountFiles(tmp_ / "accounts",
                    {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                               "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n",
                     .shadow = "root:*:19000:0:99999:7:::\nzezazezuvodezo:!:19000::::::\n",
                     .group = "root:x:0:\nsudo:x:27:\nusers:x:100:\nzezazezuvodezo:x:1500:\n",
                     .gshadow = "root:*::\nsudo:*::\nusers:*::\nzezazezuvodezo:!::\n",
                     .loginDefs = "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n"});
    // Empty on purpose: with SSL_CERT_FILE unset, OpenSSL would fall back to its built-in default
    // file and could find real roots there.
    Put(tmp_ / "no-roots.pem", "");
    // Only the CA the administrator names is trusted, never the fixture's.
    envOverrides_["SSL_CERT_FILE"] = tmp_ / "no-roots.pem";
    envOverrides_["PLENX_AGENT_BIN"] = PLENX_AGENT_BIN;
  }

  // A simulator that knows no device yet; its CA lands in ca.pem.
  void StartBareSimulator() {
    simOut_ = tmp_ / "sim0.out";
    // Both ports are asked for as 0 and the real ones are read back from the simulator's output. A
    // wss_port above 0 is taken as the sign that it is up; control_port is then read without a
    // wait of its own.
    sim_ = std::make_unique<Process>(PLENX_SIM_BIN,
                                     std::vector<std::string>{"--state-dir", tmp_ / "sim-state", "--ca-out",
                                                              tmp_ / "ca.pem", "--control-port", "0", "--port", "0"},
                                     std::map<std::string, std::string>{}, simOut_);
    ASSERT_TRUE(Eventually([&] { return JsonInt(Slurp(simOut_), "wss_port") > 0; }, 20s)) << Slurp(simOut_);
    wssPort_ = JsonInt(Slurp(simOut_), "wss_port");
    control_ = static_cast<int>(JsonInt(Slurp(simOut_), "control_port"));
  }

  // Returns the tool's exit code. The tests expect 0 for done, 3 when the check of the cloud
  // fails, and 1 when the join is refused or stays unanswered.
  int Tool(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), PLENX_STATUS_BIN);
    return RunCommand(args, out, Env());
  }
  // The list ends in a complete flag and value, so a test can append further flags. The value
  // after --wait is also looked up and replaced by the first test.
  std::vector<std::string> Join(const std::string& domain) const {
    return {"join", "--tenant", "tenant-1", "--domain", domain, "--no-start", "--wait", "0"};
  }
  std::string Cloud() const { return "localhost:" + std::to_string(wssPort_); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One data folder goes through five joins: untrusted cloud (3), unreachable cloud (3), accepted
// (0), repeated (1) and forced (1). The order matters: the first two check that no data folder
// exists, and the last two need the one that the accepted join wrote.
TEST_F(AdminToolTest, JoinChecksTheCloudBeforeWritingAnything) {
  StartBareSimulator();
  std::string out;
  EXPECT_EQ(Tool(Join(Cloud()), &out), 3) << out;
  EXPECT_TRUE(has(out, "the cloud's certificate at " + Cloud() + " is not trusted")) << out;
  EXPECT_TRUE(has(out, "--ca-file") && has(out, "cafile setting")) << out;
  EXPECT_FALSE(std::filesystem::exists(Data())) << "a refused join left a data folder";

  // Nothing is expected to listen on port 1. The right CA is given, so only the missing answer can
  // cause this refusal.
  auto unreachable = Join("localhost:1");
  unreachable.insert(unreachable.end(), {"--ca-file", tmp_ / "ca.pem"});
  EXPECT_EQ(Tool(unreachable, &out), 3) << out;
  EXPECT_TRUE(has(out, "the cloud at localhost:1 does not answer")) << out;
  EXPECT_FALSE(std::filesystem::exists(Data()));

  auto trusted = Join(Cloud());
  trusted.insert(trusted.end(), {"--ca-file", tmp_ / "ca.pem"});
  ASSERT_EQ(Tool(trusted, &out), 0) << out;
  EXPECT_TRUE(has(out, "The cloud answers and its certificate is trusted.")) << out;
  // The absent custom prefix file is the agent's log's business.
  EXPECT_FALSE(has(out, "Registry PlenxIdentityAgentCustom does not exists")) << out;
  EXPECT_FALSE(has(out, "level=info")) << out;
  EXPECT_TRUE(has(out, "hand the registration record " + Data() + "/registration.json")) << out;
  EXPECT_EQ(Slurp(Data() + "/tenant"), "tenant-1");
  EXPECT_EQ(Slurp(Data() + "/domain"), Cloud());
  EXPECT_EQ(Slurp(Data() + "/cafile"), (tmp_ / "ca.pem").string());
  EXPECT_EQ(Status(), "init") << "join registers at the first start, without a restart";
  struct stat st {};
  ASSERT_EQ(::stat((Data() + "/registration.json").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file of mode 0100600 gives 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record holds key 2";
  const auto reg = core::json::Parse(Slurp(Data() + "/registration.json"));
  ASSERT_TRUE(reg) << Slurp(Data() + "/registration.json");
  EXPECT_EQ((*reg)["tenant"], "tenant-1");

  // No --ca-file is passed here, so the path shown must come from the setting that the join
  // stored.
  ASSERT_EQ(Tool({}, &out), 0) << out;
  EXPECT_TRUE(has(out, "Trusted CA:      " + (tmp_ / "ca.pem").string() + " and the system's (cafile setting)\n")) << out;

  // The same command as the accepted one; without --force the stored tenant stops it.
  EXPECT_EQ(Tool(trusted, &out), 1) << out;
  EXPECT_TRUE(has(out, "already joined tenant 'tenant-1'")) << out;

  // A refusal an earlier agent recorded is not the answer to this join.
  utils::AgentStatusRecord old;
  old.last_error = "websocket: bad handshake (HTTP 401)";
  old.started_at = 1;
  Put(Data() + "/status.json", core::json::Dump(core::json::ToJson(old)));
  auto again = trusted;
  again.back() = tmp_ / "ca.pem";
  again.insert(again.end(), {"--force"});
  // Finds --wait at index 6 and overwrites the "0" at index 7 with "2", which leaves the flags
  // appended later in place.
  again[std::find(again.begin(), again.end(), "--wait") - again.begin() + 1] = "2";
  // This test never starts an agent, so no new answer can come and the wait runs out after 2 s.
  // The tool must say that and not repeat the recorded HTTP 401.
  EXPECT_EQ(Tool(again, &out), 1) << out;
  EXPECT_TRUE(has(out, "no answer from the cloud within 2 s")) << out;
}

// Follows a device from join to approval, release and a second join. The test plays the directory
// administrator by posting the record the join wrote, with its status changed to approved, before
// the agent starts.
TEST_F(AdminToolTest, JoinedDeviceRegistersThroughItsCaSettingAndLeaves) {
  StartBareSimulator();
  std::string out;
  auto join = Join(Cloud());
  join.insert(join.end(), {"--ca-file", tmp_ / "ca.pem"});
  ASSERT_EQ(Tool(join, &out), 0) << out;

  // The directory administrator registers the record and approves the
  // device while the cloud runs.
  auto record = core::json::Parse(Slurp(Data() + "/registration.json"));
  ASSERT_TRUE(record);
  (*record)["status"] = "approved";
  EXPECT_TRUE(has(Http(control_, "POST", "/devices", core::json::Dump(*record)), R"("status":"approved")"));
  // A record with only a uuid is refused, so the success above depends on the other fields that
  // the join wrote.
  EXPECT_TRUE(has(Http(control_, "POST", "/devices", R"({"uuid":"x"})"), "registration without"));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 20s)) << ServiceLog();

  // Leave is refused while the agent runs and succeeds with the same arguments once StopAgent has
  // returned.
  EXPECT_NE(Tool({"leave"}, &out), 0) << out;
  EXPECT_TRUE(has(out, "an agent still runs")) << out;
  EXPECT_EQ(StopAgent(), 0);
  ASSERT_EQ(Tool({"leave"}, &out), 0) << out;
  EXPECT_TRUE(has(out, "The device is released from the directory.")) << out;
  EXPECT_EQ(Status(), "removed");

  // A released device joins again without --force.
  join = Join(Cloud());
  join.insert(join.end(), {"--ca-file", tmp_ / "ca.pem"});
  ASSERT_EQ(Tool(join, &out), 0) << out;
  EXPECT_EQ(Status(), "init");
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

// Asks a running agent through the tool. The tests prepare the device with SetUpDevice, so no join
// comes first.
class AdminQueryTest : public AgentHarness {
 protected:
  int Tool(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{PLENX_STATUS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, out, Env());
  }
  // While the agent starts the socket or the store may not be there yet:
  // polls ask quietly.
  std::string User(const std::string& name, bool quiet = false) {
    std::string out;
    const int rc = Tool({"user", name}, &out);
    // A failed expectation would fail the whole test even if a later poll succeeded, so polls skip
    // it. The output is returned either way.
    if (!quiet) {
      EXPECT_EQ(rc, 0) << out;
    }
    return out;
  }
};

// Alice exists before the agent starts, so her first record arrives by itself. Her status is then
// changed in the directory only, and sync has to fetch it. Last, the simulator is stopped to see
// sync fail.
TEST_F(AdminQueryTest, SyncPicksUpADirectoryChangeThatWasNotPushed) {
  SetUpDevice("approved", "approved");
  Http(control_, "POST", "/users",
       R"({"id":"u-alice","username":"alice","password":"pw","userStatus":"Active","privilege":"administrator",)"
       R"("displayName":"Alice"})");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return has(User("alice", true), "Status:          Active\n"); }, 20s)) << User("alice");
  // Asked for in capitals, the name must still find the account alice.
  const std::string before = User("ALICE");
  EXPECT_TRUE(has(before, "Directory ID:    u-alice\n")) << before;
  EXPECT_TRUE(has(before, "Privilege:       administrator\n")) << before;
  EXPECT_TRUE(has(before, "Local account:   alice\n")) << before;
  EXPECT_TRUE(has(before, "May sign in:     yes")) << before;
  EXPECT_FALSE(has(before, "Confirmed:       never")) << before;
  EXPECT_TRUE(has(User("nobody"), "Stored record:   none\n"));
  std::string status;
  EXPECT_TRUE(Eventually([&] {
    Tool({"--json"}, &status);
    auto j = core::json::Parse(status);
    // Early output may not be JSON, so the parse result is tested before it is indexed.
    return j && (*j)["managed_accounts"] == 1;
  }, 10s)) << status;

  Http(control_, "POST", "/users/change", R"({"id":"u-alice","userStatus":"Disabled"})");
  // That nothing arrives cannot be polled for, hence a fixed pause. If it were too short for a
  // push to arrive, the next check would prove nothing.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(has(User("alice"), "Status:          Active\n")) << "a change arrived without push or sync";
  std::string out;
  ASSERT_EQ(Tool({"sync"}, &out), 0) << out;
  EXPECT_TRUE(has(out, "Done: the directory was asked")) << out;
  // Sync reports that the directory was asked, not that the answer is stored, so the new status is
  // polled for.
  ASSERT_TRUE(Eventually([&] { return has(User("alice"), "Status:          Disabled\n"); }, 10s)) << User("alice");
  EXPECT_TRUE(has(User("alice"), "May sign in:     no, the directory's status for this user is 'Disabled'"));

  // Without a session the questions could not go out: said, not queued as done.
  sim_.reset();
  // The agent may need a moment to notice the lost session, and sync can still succeed until then.
  // The next check reads the output of the last try.
  ASSERT_TRUE(Eventually([&] { return Tool({"sync"}, &out) == 1; }, 10s)) << out;
  EXPECT_TRUE(has(out, "not done: the cloud session is down")) << out;
}

TEST_F(AdminQueryTest, SyncOnADeviceNotApprovedSaysWhy) {
  SetUpDevice("staged", "staged");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Start service"); }, 10s)) << ServiceLog();
  std::string out;
  // Until the socket and the stores are up the tool fails for that reason.
  ASSERT_TRUE(Eventually(
      [&] {
        // Exit code 1 alone could also be a start-up failure, so the reason must match too.
        return Tool({"sync"}, &out) == 1 && has(out, "not done: the device is not approved (device status 'staged')");
      },
      20s))
      << out;
  // No user is posted in this test, so nothing is stored for alice; the tool still has to answer
  // and exit with 0, which User checks.
  EXPECT_TRUE(Eventually([&] { return has(User("alice"), "May sign in:     no, no stored record"); }, 10s))
      << User("alice");
}

}  // namespace
}  // namespace testsupport
