// Which signals stop the agent: under systemd SIGTERM and SIGINT only (a
// SIGHUP there comes from the kernel or a stray kill, never from systemd),
// from an interactive start SIGHUP too.
#include "agent_harness.h"

namespace testsupport {
namespace {

class SignalTest : public AgentHarness {};

// The state letter of /proc/<pid>/stat: 'T' while stopped.
char StateOf(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST_F(SignalTest, HangUpStopsOnlyAnInteractiveRun) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<int> signals;  // sent in order; a SIGSTOP has landed before the next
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
      // A SIGCONT sent before the stop landed would discard it.
      if (sig == SIGSTOP) {
        ASSERT_TRUE(Eventually([&] { return StateOf(agent_->Pid()) == 'T'; }, 5s));
      }
    }
    if (c.stops) {
      EXPECT_EQ(agent_->Wait(6s), 0);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return LogCount("SIGHUP ignored") == ignored + 1; }, 5s)) << ServiceLog();
    std::this_thread::sleep_for(500ms);  // a window for a stop that must not come
    EXPECT_TRUE(agent_->Running());
    EXPECT_EQ(StopAgent(), 0);
  }
}

}  // namespace
}  // namespace testsupport
