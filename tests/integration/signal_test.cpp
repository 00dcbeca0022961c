// Which signals stop the agent: under systemd SIGTERM and SIGINT only (a
// SIGHUP there comes from the kernel or a stray kill, never from systemd),
// from an interactive start SIGHUP too.
#include "agent_harness.h"

namespace testsupport {
namespace {

class SignalTest : public AgentHarness {};

TEST_F(SignalTest, HangUpStopsOnlyAnInteractiveRun) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<int> signals;  // sent in order, 200 ms apart
    bool stops;
  };
  const Case cases[] = {
      {"interactive, SIGHUP", {}, {SIGHUP}, true},
      {"systemd invocation, SIGHUP", {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}}, {SIGHUP}, false},
      // The kernel's rule for a stopped orphaned process group: SIGHUP, then SIGCONT.
      {"notify socket, SIGHUP while stopped", {{"NOTIFY_SOCKET", "/nonexistent/notify"}}, {SIGSTOP, SIGHUP, SIGCONT}, false},
      {"systemd invocation, SIGINT", {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}}, {SIGINT}, true},
  };
  SetUpDevice("init", "updated");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither variable leaks in from whatever runs the tests.
    envOverrides_ = {{"INVOCATION_ID", ""}, {"NOTIFY_SOCKET", ""}};
    for (const auto& [k, v] : c.env) envOverrides_[k] = v;
    const size_t starts = LogCount("====== Start service");
    const size_t ignored = LogCount("SIGHUP ignored");
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogCount("====== Start service") == starts + 1 && LogHas("Verifier db ready"); }, 20s))
        << ServiceLog();
    for (int sig : c.signals) {
      agent_->Signal(sig);
      std::this_thread::sleep_for(200ms);
    }
    if (c.stops) {
      EXPECT_EQ(agent_->Wait(6s), 0);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return LogCount("SIGHUP ignored") == ignored + 1; }, 5s)) << ServiceLog();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(agent_->Running());
    EXPECT_EQ(StopAgent(), 0);
  }
}

}  // namespace
}  // namespace testsupport
