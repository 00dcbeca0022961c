// The agent started by hand as root: one command, two processes, and the
// account helper living exactly as long as the agent.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_harness.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Slurp;

// The children of `parent` whose command name is `comm`.
std::vector<pid_t> children(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = Slurp(e.path() / "stat");
    const size_t open = stat.find(" ("), close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && stat.substr(open + 2, close - open - 2) == comm)
      out.push_back(static_cast<pid_t>(std::stol(stat)));
  }
  return out;
}

// Gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
}

constexpr char kHelperComm[] = "plenx-account-h";  // the kernel keeps 15 bytes

class SplitTest : public testsupport::AgentHarness {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent splits only when started as root";
    SetUpDevice("approved", "approved");
  }
  std::string Output() const { return Slurp(tmp_ / "agent.out"); }
  pid_t Helper() {
    std::vector<pid_t> found;
    EXPECT_TRUE(Eventually([&] { return (found = children(agent_->Pid(), kHelperComm)).size() == 1; }, 5s))
        << Output();
    return found.empty() ? -1 : found.front();
  }
};

TEST_F(SplitTest, OneCommandStartsBothAndTheHelperEndsWithTheAgent) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("[syncThread] start"); }, 10s)) << Output();
  const pid_t helper = Helper();
  ASSERT_GT(helper, 0);
  EXPECT_NE(Output().find("Account helper serving the agent"), std::string::npos) << Output();
  // A signal meant for the whole unit or process group leaves it to the agent's stop.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(::kill(helper, sig), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(helper));
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_TRUE(Eventually([&] { return ended(helper); }, 5s));
}

TEST_F(SplitTest, AKilledAgentTakesItsHelperAlong) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("[syncThread] start"); }, 10s)) << Output();
  const pid_t helper = Helper();
  ASSERT_GT(helper, 0);
  agent_->Signal(SIGKILL);
  EXPECT_EQ(agent_->Wait(5s), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ended(helper); }, 5s));
}

TEST_F(SplitTest, TheSplitCanBeTurnedOffOrRequired) {
  envOverrides_["PLENX_PRIVSEP"] = "0";
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("[syncThread] start"); }, 10s)) << Output();
  EXPECT_TRUE(children(agent_->Pid(), kHelperComm).empty());
  EXPECT_EQ(StopAgent(), 0);

  // Required but impossible: the start fails rather than run all of it as root.
  envOverrides_["PLENX_PRIVSEP"] = "1";
  envOverrides_["PLENX_ACCOUNT_HELPER"] = (tmp_ / "no-such-helper").string();
  StartAgent();
  EXPECT_EQ(agent_->Wait(10s), 1);
  EXPECT_NE(Output().find("the agent cannot run split: no account helper at"), std::string::npos) << Output();
}

}  // namespace
