// The real agent binary on a throw-away data folder: status transitions,
// the start and stop banners, terminal statuses and per-component levels.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "agent_harness.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Slurp;

// Each test owns the Process it starts, so one body can run several agents in turn, each on a
// newly provisioned data folder.
class AgentTest : public testsupport::AgentHarness {
 protected:
  void MakeDataFolder(const std::string& status) { Provision(status); }
  std::unique_ptr<testsupport::Process> StartAgent() {
    return std::make_unique<testsupport::Process>(PLENX_AGENT_BIN, std::vector<std::string>{},
                                                  Env(), tmp_ / "agent.out");
  }
};

// Follows the stored status through one run: newly_installed becomes reboot_needed while the agent
// runs, and the stop writes init.
TEST_F(AgentTest, FirstStartNeedsRebootAndStopLeavesInit) {
  MakeDataFolder("newly_installed");
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "reboot_needed"; }, 10s)) << Status();
  // The pipe line is logged at debug level, so at the default level it is the start banner that
  // satisfies this wait.
  ASSERT_TRUE(Eventually([&] { return LogHas("Starting the pipe") || LogHas("Start service"); }, 5s));

  const auto start = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(6s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(Status(), "init");

  const std::string log = ServiceLog();
  // Group 1 is the time zone and group 2 the word Start or Stop, which is why the loop below takes
  // [2]. The "re" delimiter is needed because the pattern itself contains )" after the time zone.
  const std::regex banner(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info )re"
      R"re(msg="====== (Start|Stop) service: 1\.0\.0-00164 ======" func=\w+ file="\w+\.cpp:\d+"\r\n)re");
  auto begin = std::sregex_iterator(log.begin(), log.end(), banner);
  std::vector<std::string> kinds;
  for (auto it = begin; it != std::sregex_iterator(); ++it) kinds.push_back((*it)[2]);
  // Comparing the whole list also catches a banner logged twice or in the wrong order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Start", "Stop"})) << log;
  EXPECT_EQ(log.find("stopping service timeout"), std::string::npos);
  // Every line ends in CR LF.
  EXPECT_EQ(std::regex_search(log, std::regex("[^\r]\n")), false);
}

TEST_F(AgentTest, TerminalStatusStartsNothingAndStopsAtOnce) {
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    SCOPED_TRACE(status);
    MakeDataFolder(status);
    testsupport::Put(Data() + "/installers/installer-1234abcd.deb", "old");
    auto agent = StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogHas(std::string("Service start with status '") + status); }, 10s))
        << ServiceLog();
    // This is not retried, so the folder must be gone by the time the status line is logged.
    EXPECT_FALSE(std::filesystem::exists(Data() + "/installers"));
    const auto start = std::chrono::steady_clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(6s), 0);
    // Wait allows 6 s but the limit is 2 s: with no workers to end, a stop that merely stays
    // inside the usual time is a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(LogHas("stopping service timeout"));
    EXPECT_FALSE(LogHas("Starting the pipe"));
    // Unlike after a first start, the stop must not write init over a terminal status.
    EXPECT_EQ(Status(), status);
    std::filesystem::remove_all(Data());
  }
}

// Only a clean "lib_service=5" raises the level: a CR before the line feed makes the entry
// ineffective, an entry for another library changes nothing here, and a missing final line end
// does no harm.
TEST_F(AgentTest, ComponentLevelsComeFromTheLevelsFile) {
  struct Case {
    std::string levels;
    bool debug;
  } cases[] = {
      {"lib_service=5\n", true},
      {"lib_service=5\r\nlib_db=4\n", false},
      {"lib_other=5\n", false},
      {"lib_service=5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    MakeDataFolder("init");
    testsupport::Put(Data() + "/component.debug", c.levels);
    auto agent = StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogHas("[syncThread] start"); }, 10s));
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(6s), 0);
    // Read after the exit, so the search for a line that must be absent covers the whole run.
    const std::string log = ServiceLog();
    EXPECT_EQ(log.find("level=debug msg=\"Starting the pipe") != std::string::npos, c.debug) << log;
    // No other component is raised with it.
    EXPECT_EQ(std::regex_search(log, std::regex(R"re(level=debug[^\n]*file="(?!service)\w+\.cpp)re")), false);
    std::filesystem::remove_all(Data());
  }
}

// Unhandled, SIGHUP would kill the process; exit code 0 and the stopping line show an orderly end.
TEST_F(AgentTest, HangUpStopsLikeTerminate) {
  MakeDataFolder("init");
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Service start with status 'init'"); }, 10s));
  agent->Signal(SIGHUP);
  EXPECT_EQ(agent->Wait(6s), 0);
  EXPECT_TRUE(LogHas("Service stopping ..."));
}

}  // namespace
