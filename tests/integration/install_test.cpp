// What an administrator of a plain installation sees: the device random key
// made by the agent itself, one agent per data folder, the journal and the
// service manager's notify socket, and plenx-status in each state.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_harness.h"

namespace testsupport {
namespace {

using Json = core::json::Json;

constexpr char kPassword[] = "directory pass";

class InstallTest : public AgentHarness {
 protected:
  // The master-type entries of random.db, as stored.
  std::vector<std::string> MasterTypeValues() {
    std::vector<std::string> out;
    SQLite::Database r(Data() + "/random.db", SQLite::OPEN_READONLY);
    r.setBusyTimeout(5000);
    SQLite::Statement q(r, "SELECT value FROM random WHERE type = 1");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  int SignIn(const std::string& user, const std::string& password, std::string* out) {
    return RunCommand({PLENX_SIGNIN_BIN, "--socket", Socket(), "--timeout", "20", "auth", user, "--password-stdin"},
                      out, {}, password + "\n");
  }

  // A second agent on the same data folder, run to its end.
  std::pair<int, std::string> SecondAgent(const std::map<std::string, std::string>& extra = {}) {
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    const std::string out = tmp_ / "agent2.out";
    Process second(PLENX_AGENT_BIN, {}, env, out);
    const int rc = second.Wait(10s);
    return {rc, Slurp(out)};
  }

  // plenx-status --json against the agent's data folder.
  Json StatusJson() {
    std::string out;
    RunCommand({PLENX_STATUS_BIN, "--json"}, &out, Env());
    auto j = core::json::Parse(out);
    return j && j->is_object() ? *j : Json::object();
  }
};

TEST_F(InstallTest, TheAgentMakesTheDeviceRandomKeyOnceAndDirectoryUsersSignIn) {
  seedRandomKey_ = false;  // as a real installation leaves it
  SetUpDevice("approved", "approved");
  // The cloud's authority is trusted through the data folder's setting alone.
  envOverrides_["SSL_CERT_FILE"] = tmp_ / "no-such-bundle.pem";
  Put(Data() + "/cafile", (tmp_ / "ca.pem").string());
  Http(control_, "POST", "/users",
       R"({"id":"u-alice","username":"alice","password":")" + std::string(kPassword) +
           R"(","userStatus":"Active","privilege":"user","displayName":"Alice Directory"})");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); }, 20s)) << ServiceLog();
  EXPECT_TRUE(LogHas("Created the device random key"));
  EXPECT_FALSE(LogHas("Unable to get encRKey"));
  const auto first = MasterTypeValues();
  ASSERT_EQ(first.size(), 1u);

  // The session set-up synchronises the matching local account; a sign-in
  // with the directory password succeeds, a wrong one is refused.
  ASSERT_TRUE(Eventually([&] {
    return Slurp(tmp_ / "accounts/etc/passwd").find("alice:x:1001:1001:Alice Directory:") != std::string::npos;
  }, 20s)) << ServiceLog();
  std::string out;
  EXPECT_EQ(SignIn("alice", kPassword, &out), 0) << out;
  EXPECT_NE(SignIn("alice", "not it", &out), 0) << out;

  // A second agent on the same folder leaves at once and says why.
  auto [rc, said] = SecondAgent();
  EXPECT_EQ(rc, 1) << said;
  EXPECT_NE(said.find("another agent is running on the data folder '" + Data() + "'"), std::string::npos) << said;
  EXPECT_EQ(SignIn("alice", kPassword, &out), 0) << out;

  // A restart keeps the key it made.
  ASSERT_EQ(StopAgent(), 0);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogCount("Verifier db ready") == 2; }, 20s)) << ServiceLog();
  EXPECT_EQ(LogCount("Created the device random key"), 1u);
  EXPECT_EQ(MasterTypeValues(), first);
  EXPECT_EQ(SignIn("alice", kPassword, &out), 0) << out;
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(InstallTest, TemporaryFilesOfInterruptedRewritesGoAtStart) {
  Provision("approved");
  Put(Data() + "/.device_status.tmp-0a1b2c3d", "half");
  Put(Data() + "/data/.verifierdb_version.tmp-zz00zz00", "half");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Removed 2 temporary files of interrupted writes"); }, 10s))
      << ServiceLog();
  EXPECT_FALSE(std::filesystem::exists(Data() + "/.device_status.tmp-0a1b2c3d"));
  EXPECT_FALSE(std::filesystem::exists(Data() + "/data/.verifierdb_version.tmp-zz00zz00"));
  EXPECT_EQ(Status(), "approved");
  EXPECT_EQ(StopAgent(), 0);
}

// A datagram socket standing in for the service manager's notify socket.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
  }
  ~FakeNotifySocket() { ::close(fd_); }
  // Every datagram received so far, appended to what was read before.
  const std::string& Received() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got_ += std::string(buf, n) + "\n";
    return got_;
  }

 private:
  std::string path_, got_;
  int fd_ = -1;
};

std::string StreamId(const std::string& file) {
  struct stat sb{};
  ::stat(file.c_str(), &sb);
  return std::to_string(sb.st_dev) + ":" + std::to_string(sb.st_ino);
}

TEST_F(InstallTest, UnderTheServiceManagerWarningsReachTheJournalAndReadinessTheNotifySocket) {
  Provision("approved");  // its cloud address answers nothing
  FakeNotifySocket notify(tmp_ / "notify.sock");
  const std::string out = tmp_ / "agent.out";
  Put(out, "", 0644);
  envOverrides_ = {{"JOURNAL_STREAM", StreamId(out)},
                   {"NOTIFY_SOCKET", tmp_ / "notify.sock"},
                   {"WATCHDOG_USEC", "400000"}};
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return notify.Received().find("READY=1") != std::string::npos; }, 10s))
      << Slurp(out);
  ASSERT_TRUE(Eventually([&] { return notify.Received().find("WATCHDOG=1") != std::string::npos; }, 5s));
  // Standard error moved to the agent's own file at start; the journal
  // stream still gets the warnings, with their priority.
  ASSERT_TRUE(Eventually([&] { return Slurp(out).find("<4>lib_service: create connection failed:") != std::string::npos; },
                         10s)) << Slurp(out);
  EXPECT_EQ(Slurp(out).find("<6>"), std::string::npos);  // info stays in the service log

  // The error of a second agent is one priority-3 line on its own stream.
  const std::string out2 = tmp_ / "agent2.out";
  Put(out2, "", 0644);
  auto [rc, said] = SecondAgent({{"JOURNAL_STREAM", StreamId(out2)}, {"NOTIFY_SOCKET", ""}});
  EXPECT_EQ(rc, 1) << said;
  EXPECT_NE(said.find("<3>another agent is running on the data folder"), std::string::npos) << said;
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_NE(notify.Received().find("STOPPING=1"), std::string::npos);
}

// How the simulated cloud stands to the device.
enum class Cloud { kNone, kServes, kUntrusted, kDoesNotKnowTheKey };

struct StatusCase {
  std::string name;
  std::string provisionAs;  // "": not provisioned
  Cloud cloud;
  std::string state;
  std::string textHint;  // in the plain-words output
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusToolTest : public InstallTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusToolTest, SaysWhatTheAgentIsDoing) {
  const StatusCase& c = GetParam();
  if (c.cloud != Cloud::kNone) {
    SetUpDevice(c.provisionAs, "approved");
  } else if (!c.provisionAs.empty()) {
    Provision(c.provisionAs);
  }
  if (c.cloud == Cloud::kUntrusted) {
    Put(tmp_ / "no-roots.pem", "");
    envOverrides_["SSL_CERT_FILE"] = tmp_ / "no-roots.pem";
  } else if (c.cloud == Cloud::kDoesNotKnowTheKey) {
    // Provisioned again after the cloud learnt the first key.
    const std::string domain = Slurp(Data() + "/domain");
    Provision(c.provisionAs);
    Put(Data() + "/domain", domain);
  }
  StartAgent();
  // Without a data folder there is nothing to start: the agent ends with
  // status 1, and the advice is still to provision.
  const bool stays = !c.provisionAs.empty();
  if (!stays) {
    ASSERT_EQ(agent_->Wait(6s), 1);
  }
  Json j;
  // The agent takes its lock, then its first session attempt fails: wait
  // for the record that shows both.
  ASSERT_TRUE(Eventually([&] {
    j = StatusJson();
    return j["state"] == c.state && j["running"] == stays &&
           (c.state != "cloud_unreachable" || (j["last_error"] != "" && j["socket_answers"] == true));
  }, 20s))
      << core::json::Dump(j) << ServiceLog();
  std::string text;
  EXPECT_EQ(RunCommand({PLENX_STATUS_BIN}, &text, Env()), 0) << text;
  EXPECT_NE(text.find("State:           " + c.state), std::string::npos) << text;
  EXPECT_NE(text.find(c.textHint), std::string::npos) << text;
  if (!c.provisionAs.empty()) {
    // The set-up as the data folder holds it.
    EXPECT_EQ(j["tenant"], "tenant-1");
    EXPECT_EQ(j["domain"], Slurp(Data() + "/domain"));
    EXPECT_EQ(j["cafile"], "");
    EXPECT_NE(text.find("Tenant:          tenant-1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Trusted CA:      the system's certificate authorities only\n"), std::string::npos) << text;
  }
  if (c.state == "connected") {
    // Written by the agent once its first synchronisation has read the stores.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Data() + "/managed_accounts"); }, 10s));
    EXPECT_EQ(StatusJson()["managed_accounts"], 0);
    EXPECT_GT(j["connected_since"].get<int64_t>(), 0);
    // Approved before this agent connected: it saw the status from its start.
    EXPECT_GE(j["device_status_since"].get<int64_t>(), j["started_at"].get<int64_t>());
    EXPECT_LE(j["device_status_since"].get<int64_t>(), j["connected_since"].get<int64_t>());
    EXPECT_NE(text.find("Device status:   approved (since "), std::string::npos) << text;
    EXPECT_TRUE(j["master_key_ready"].get<bool>());
    EXPECT_TRUE(j["verifier_db_ready"].get<bool>());
    EXPECT_TRUE(j["socket_answers"].get<bool>());
    EXPECT_EQ(j["socket"], Socket());
    EXPECT_EQ(j["version"], "1.0.0-00164");
    EXPECT_GE(j["users_stored"].get<int64_t>(), 0);
  }
  if (c.state == "cloud_unreachable") {
    EXPECT_NE(j["last_error"].get<std::string>(), "") << core::json::Dump(j);
    EXPECT_TRUE(j["socket_answers"].get<bool>());
  }
  // Nothing secret is printed: not the master key, not key 2.
  const std::string all = text + core::json::Dump(j);
  EXPECT_EQ(all.find(kMasterKey), std::string::npos);
  if (std::filesystem::exists(Data() + "/k2")) {
    EXPECT_EQ(all.find(Slurp(Data() + "/k2")), std::string::npos);
  }
  if (!stays) return;
  agent_->Signal(SIGTERM);
  EXPECT_GE(agent_->Wait(6s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, StatusToolTest,
    ::testing::Values(
        StatusCase{"NotProvisioned", "", Cloud::kNone, "not_provisioned", "plenx-status join --tenant TENANT"},
        StatusCase{"WaitingForRestart", "newly_installed", Cloud::kNone, "waiting_for_restart",
                   "systemctl restart mervane-service"},
        StatusCase{"Connected", "approved", Cloud::kServes, "connected", "connected since"},
        StatusCase{"CloudUnreachable", "approved", Cloud::kNone, "cloud_unreachable", "does not answer (dial tcp"},
        StatusCase{"CertificateUntrusted", "approved", Cloud::kUntrusted, "certificate_untrusted",
                   "certificate is not trusted (tls handshake: certificate verify failed"},
        StatusCase{"CloudRefused", "approved", Cloud::kDoesNotKnowTheKey, "cloud_refused",
                   "refuses this device (websocket: bad handshake (HTTP 401))"}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return i.param.name; });

}  // namespace
}  // namespace testsupport
