// The real agent against the cloud simulator over TLS on loopback: session
// set-up, route tables of each stage, reports, removal, and stopping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_harness.h"

namespace testsupport {
namespace {

class SessionTest : public AgentHarness {
 protected:
  long Accepted() { return JsonInt(Http(control_, "GET", "/connections"), "accepted"); }
  size_t ReceivedAny() { return core::json::Parse(Http(control_, "GET", "/received")).value().size(); }

  // The session worker's back-off waits, in seconds, in the order logged.
  std::vector<int> Sleeps() const {
    static const std::regex line("msg=\"sleep ([0-9]+)s\"");
    const std::string log = ServiceLog();
    std::vector<int> out;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      out.push_back(std::stoi((*it)[1].str()));
    return out;
  }

  // A staged device with handler debug logging, once its first session is set up.
  void StartStagedAgent() {
    SetUpDevice("init", "staged");
    Put(Data() + "/component.debug", "lib_handler=5\n");
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return Status() == "staged" && Received("systemInfo").size() == 1; }, 20s))
        << ServiceLog();
    // The staged table goes in right after the status.
    ASSERT_TRUE(Eventually([&] { return StagedSessions() == 1; }, 5s)) << ServiceLog();
  }
  size_t StagedSessions() const { return LogCount("Session routes of 'staged' in place"); }
};

// A writer in another process that holds activity.db keeps the agent's
// creation of that store waiting, up to SQLite's busy limit (5 s).
class StoreHolder {
 public:
  explicit StoreHolder(const std::string& path) : db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec("BEGIN IMMEDIATE");
  }
  void Release() { db_.exec("COMMIT"); }

 private:
  SQLite::Database db_;
};

// The keys of an object, in the order they were written.
std::vector<std::string> Keys(const core::json::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(SessionTest, UpdatedDeviceBecomesApprovedAndReportsOnce) {
  SetUpDevice("init", "updated");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 20s)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return Received("systemStatus").size() == 1 && Received("systemInfo").size() == 1; }, 10s))
      << ServiceLog();
  // The master key is asked for before the status.
  auto all = core::json::Parse(Http(control_, "GET", "/received")).value();
  std::vector<std::string> order;
  for (const auto& e : all) order.push_back(e["channel"].get<std::string>());
  auto mk = std::find(order.begin(), order.end(), "deviceMetaKey");
  auto ds = std::find(order.begin(), order.end(), "deviceStatus");
  ASSERT_NE(mk, order.end());
  ASSERT_NE(ds, order.end());
  EXPECT_LT(mk, ds);

  EXPECT_EQ(Keys(Received("systemInfo")[0]["data"]),
            (std::vector<std::string>{"platform", "hostname", "agentVersion", "agentApiVersion",
                                      "cpuBrand", "cpuPhysicalCores", "cpuLogicalCores", "memory",
                                      "uuid", "serialNumber", "os", "osVersion", "arch"}));
  const auto info = Received("systemInfo")[0]["data"];
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(info["agentVersion"], "1.0.0-00164");
  EXPECT_EQ(info["hostname"], "fixture-host");
  EXPECT_EQ(Keys(Received("systemStatus")[0]["data"]),
            (std::vector<std::string>{"uptime", "storageTotal", "storageUsage", "diskEncrypted",
                                      "primaryIp"}));

  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); }, 5s));
  EXPECT_TRUE(std::filesystem::exists(Data() + "/data/verifier.db"));
  // The approval is recorded and uploaded on "log".
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : Received("log"))
      if (core::json::Dump(e["data"]).find("has been taken over by Plenx Identity successfully") !=
          std::string::npos)
        return true;
    return false;
  }, 10s)) << core::json::Dump(Received("log"));

  // Report period 5 s at 100 ms a second: several periods pass with nothing
  // changed, and nothing more is sent.
  // (A second one is right when the host's disk usage moved by more than 1%
  // meanwhile, as other work on a shared machine can do: the log says so.)
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Received("systemStatus").size(), 1u) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(SessionTest, StagedDeviceIgnoresUsersAndHandlesErrors) {
  ASSERT_NO_FATAL_FAILURE(StartStagedAgent());
  const auto accepted = [&] { return Accepted(); };

  // "user" is served by the dummy handler in this stage.
  const size_t dummies = LogCount("Handle Dummy");
  Push("user", R"({"users":[{"id":"u1","username":"alice"}]})");
  ASSERT_TRUE(Eventually([&] { return LogCount("Handle Dummy") == dummies + 1; }, 5s)) << ServiceLog();

  // notifyDevice "remove" ends the session and the agent connects again.
  const long before = accepted();
  Push("notifyDevice", R"({"action":"remove"})");
  ASSERT_TRUE(Eventually([&] { return accepted() > before && StagedSessions() == 2; }, 10s)) << ServiceLog();

  // error code 3: removed, connection closed, quit manager run, no new attempt.
  Push("error", R"({"code":3,"message":"gone"})");
  ASSERT_TRUE(Eventually([&] { return Status() == "removed"; }, 10s)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return LogHas("deviceStatus go into removed, break"); }, 10s)) << ServiceLog();
  EXPECT_TRUE(LogHas("DoQuit: There's an enabled admin (alice), skip"));
  const long afterRemoval = accepted();
  // A window for the attempt that must not come: nothing signals an absence.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(accepted(), afterRemoval);
  EXPECT_EQ(StopAgent(), 0);

  // A restart stays idle: no connection at all.
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogCount("Service start with status 'removed'") == 1; }, 10s));
  std::this_thread::sleep_for(500ms);  // a window for the connection that must not come
  EXPECT_EQ(accepted(), afterRemoval);
  EXPECT_EQ(StopAgent(), 0);
}

// The simulator's "approved" approves as the directory does ("updated",
// then notifyDevice "approve"): what an administrator trying it expects.
TEST_F(SessionTest, StagedDeviceApprovedThroughTheSimulatorsControlPort) {
  ASSERT_NO_FATAL_FAILURE(StartStagedAgent());
  Http(control_, "POST", "/device-status", R"({"status":"approved"})");
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 20s)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); }, 10s)) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(SessionTest, HostileEnvelopesFailAloneAndTheSessionStays) {
  ASSERT_NO_FATAL_FAILURE(StartStagedAgent());
  const auto accepted = [&] { return Accepted(); };
  const long sessions = accepted();

  struct Case {
    std::string frame;
    const char* logged;
  };
  // 70,000 levels (140 KB) overflowed the stack of an optimised build.
  const Case cases[] = {
      {R"({"channel":"user","data":)" + std::string(70000, '[') + std::string(70000, ']') + "}",
       "Fail to load message json: json: exceeded max depth"},
      {R"({"channel":"user","data":{"users":[{"uid":1e400}]}})",
       "Fail to load message json: json: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const size_t dummies = LogCount("Handle Dummy");
    ASSERT_NE(Http(control_, "POST", "/push-raw", c.frame).find("\"sent\":1"), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return LogHas(c.logged); }, 5s)) << ServiceLog();
    // The same session handles the next envelope.
    Push("user", R"({"users":[{"id":"u1","username":"alice"}]})");
    ASSERT_TRUE(Eventually([&] { return LogCount("Handle Dummy") == dummies + 1; }, 5s)) << ServiceLog();
    EXPECT_TRUE(agent_->Running());
    EXPECT_EQ(accepted(), sessions);
  }
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(SessionTest, BackoffGrowsWhileAttemptsFailAndAGoodSessionResetsIt) {
  SetUpDevice("init", "updated");
  Put(Data() + "/component.debug", "lib_handler=5\n");
  envOverrides_["PLENX_INIT_WAIT_MS"] = "500";  // an unanswered attempt gives up sooner
  Http(control_, "POST", "/mute", R"({"channel":"deviceMetaKey","on":true})");
  StartAgent();
  // In units of 100 ms here: 0, 1, 3, 7, then 10 for every further failure.
  ASSERT_TRUE(Eventually([&] { return Sleeps().size() >= 6; }, 20s)) << ServiceLog();
  Http(control_, "POST", "/mute", R"({"channel":"deviceMetaKey","on":false})");
  const auto failing = Sleeps();
  EXPECT_EQ(std::vector<int>(failing.begin(), failing.begin() + 6), (std::vector<int>{0, 1, 3, 7, 10, 10}));
  EXPECT_TRUE(LogHas("level=error msg=\"getInitInfo failed: master key is not ready in time\""));

  // Unmuted, an attempt completes and the session is established.
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogCount("Sync locally = false") == 1; }, 20s))
      << ServiceLog();
  const long sessions = Accepted();

  // The established table hands "deviceStatus" to the dummy: the stored
  // status stays and the session goes on.
  const size_t dummies = LogCount("Handle Dummy");
  Push("deviceStatus", R"({"status":"staged"})");
  ASSERT_TRUE(Eventually([&] { return LogCount("Handle Dummy") == dummies + 1; }, 5s)) << ServiceLog();
  EXPECT_EQ(Status(), "approved");
  EXPECT_EQ(Accepted(), sessions);

  // A session that ended normally reset the count: the next attempt follows at once.
  const size_t before = Sleeps().size();
  Http(control_, "POST", "/close");
  ASSERT_TRUE(Eventually([&] { return LogCount("Sync locally = false") == 2; }, 10s)) << ServiceLog();
  EXPECT_GT(Accepted(), sessions);
  const auto after = Sleeps();
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before], 0) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(SessionTest, NewlyInstalledReportsOnceAndWaitsForReboot) {
  SetUpDevice("newly_installed", "updated");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo").size() == 1 && Received("systemStatus").size() == 1; }, 20s))
      << ServiceLog();
  std::this_thread::sleep_for(1000ms);  // a window for a report that must not come
  auto all = core::json::Parse(Http(control_, "GET", "/received")).value();
  ASSERT_EQ(all.size(), 2u) << core::json::Dump(all);
  EXPECT_EQ(all[0]["channel"], "systemStatus");
  EXPECT_EQ(all[1]["channel"], "systemInfo");
  EXPECT_EQ(Status(), "reboot_needed");
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_EQ(Status(), "init");
}

TEST_F(SessionTest, StopEndsTheProcessDuringDialAndDuringSession) {
  SetUpDevice("init", "updated");
  // A listener that never answers the TLS handshake keeps the dial open.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string domain = Slurp(Data() + "/domain");
  Put(Data() + "/domain", "localhost:" + std::to_string(ntohs(addr.sin_port)));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("connect to server"); }, 10s)) << ServiceLog();
  // The dial has connected and waits for the handshake's answer.
  pollfd pending{silent, POLLIN, 0};
  ASSERT_EQ(poll(&pending, 1, 10000), 1) << ServiceLog();
  const int dialled = accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(dialled, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(LogHas("stopping service timeout")) << ServiceLog();

  close(dialled);
  close(silent);
  Put(Data() + "/domain", domain);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }, 20s)) << ServiceLog();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(LogHas("stopping service timeout"));
}

// The cloud is dialled while the start-up creates its stores, but the
// session sends and handles nothing before they are open.
TEST_F(SessionTest, FirstDialRunsBesideTheStoresAndTheSessionWaitsForThem) {
  SetUpDevice("approved", "approved");
  StoreHolder holder(Data() + "/activity.db");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Accepted() == 1; }, 4s)) << ServiceLog();
  std::this_thread::sleep_for(300ms);  // a window for a message that must not come yet
  EXPECT_EQ(ReceivedAny(), 0u) << ServiceLog();
  EXPECT_FALSE(LogHas("[websocketThreads] start")) << ServiceLog();

  holder.Release();
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready") && Received("systemInfo").size() == 1; }, 20s))
      << ServiceLog();
  EXPECT_EQ(Accepted(), 1);  // the session runs on the first dial's connection
  EXPECT_EQ(StopAgent(), 0);
}

// A store that cannot be opened (not damaged: a folder in its place, a lock
// held past the busy limit) fails the start: its line, no session thread,
// nothing sent, the early connection closed unused, and the process ends
// with status 1 so that the service manager restarts it.
struct BrokenStore {
  const char* name;
  const char* line;
  bool heldPastTheBusyLimit;  // else the file is a folder: fails at once, maybe before the dial ends
  friend void PrintTo(const BrokenStore& c, std::ostream* os) { *os << c.name; }
};

class BrokenStoreTest : public SessionTest, public ::testing::WithParamInterface<BrokenStore> {};

TEST_P(BrokenStoreTest, FailsTheStartAndClosesTheFirstDial) {
  const BrokenStore& tc = GetParam();
  SetUpDevice("approved", "approved");
  std::optional<StoreHolder> holder;
  if (tc.heldPastTheBusyLimit) {
    holder.emplace(Data() + "/activity.db");
  } else {
    std::filesystem::remove(Data() + "/random.db");
    std::filesystem::create_directory(Data() + "/random.db");
  }
  StartAgent();
  if (tc.heldPastTheBusyLimit) {
    ASSERT_TRUE(Eventually([&] { return Accepted() == 1; }, 4s)) << ServiceLog();
  }
  ASSERT_TRUE(Eventually([&] { return LogHas(tc.line); }, 10s)) << ServiceLog();
  auto connected = [&] {
    return core::json::Parse(Http(control_, "GET", "/connections")).value()["connected"].size();
  };
  EXPECT_TRUE(Eventually([&] { return connected() == 0; }, 5s)) << Http(control_, "GET", "/connections");
  // Once the process has ended, nothing more can come.
  EXPECT_EQ(agent_->Wait(6s), 1) << ServiceLog();
  EXPECT_EQ(ReceivedAny(), 0u);
  EXPECT_LE(Accepted(), 1);
  EXPECT_FALSE(LogHas("[websocketThreads] start")) << ServiceLog();
  EXPECT_FALSE(LogHas("Starting the pipe")) << ServiceLog();
  EXPECT_TRUE(LogHas("(file to fix: " + Data() + (tc.heldPastTheBusyLimit ? "/activity.db)" : "/random.db)")))
      << ServiceLog();
}

INSTANTIATE_TEST_SUITE_P(Stores, BrokenStoreTest,
                         ::testing::Values(BrokenStore{"RandomDbIsAFolder", "Unable to init random db", false},
                                           BrokenStore{"ActivityDbStaysLocked", "Unable to init activity db", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testsupport
