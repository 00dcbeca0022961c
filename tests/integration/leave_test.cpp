// Leaving the directory with the agent binary itself, as the package's purge
// does: only while no agent runs on the data folder, then the directory's
// locks are lifted and the accounts it changed are printed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_harness.h"

namespace testsupport {
namespace {

class LeaveTest : public AgentHarness {};

TEST_F(LeaveTest, ReleasesTheAccountsAndListsThemOnlyWithoutARunningAgent) {
  SetUpDevice("approved", "approved");
  // alice as the directory left her: renamed from "al", locked (password
  // and expiry), and recorded so.
  PutAccountFiles(tmp_ / "accounts",
                  {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                             "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n"
                             "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n",
                   .shadow = "root:*:19000:0:99999:7:::\nzezazezuvodezo:!:19000::::::\n"
                             "alice:!$6$x$y:19000:0:99999:7::1:\n",
                   .group = "root:x:0:\nsudo:x:27:\nusers:x:100:alice\nzezazezuvodezo:x:1500:\nalice:x:1001:\n",
                   .gshadow = "root:*::\nsudo:*::\nusers:*::alice\nzezazezuvodezo:!::\nalice:!::\n",
                   .loginDefs = "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n"});
  Put(Data() + "/account_changes", R"({"accounts":{"alice":{"renamed_from":"al","disabled":true}}})");
  const std::vector<std::string> leave{PLENX_AGENT_BIN, "--leave"};

  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Start service"); }, 10s)) << ServiceLog();
  std::string out;
  EXPECT_NE(RunCommand(leave, &out, Env()), 0) << out;
  EXPECT_NE(out.find("another agent is running"), std::string::npos) << out;
  EXPECT_NE(Slurp(tmp_ / "accounts/etc/shadow").find("alice:!$6$x$y:"), std::string::npos) << "changed under a running agent";
  EXPECT_EQ(StopAgent(), 0);

  ASSERT_EQ(RunCommand(leave, &out, Env()), 0) << out;
  EXPECT_NE(out.find("The device is released from the directory."), std::string::npos) << out;
  EXPECT_NE(out.find("  alice: renamed from al, disabled by the directory, enabled again\n"), std::string::npos) << out;
  const std::string shadow = Slurp(tmp_ / "accounts/etc/shadow");
  EXPECT_NE(shadow.find("alice:$6$x$y:19000:0:99999:7:::"), std::string::npos) << shadow;
  EXPECT_NE(ServiceLog().find("alice: renamed from al, disabled by the directory, enabled again"), std::string::npos);

  // Again, as a purge after a failed one would: nothing left to lift.
  Put(tmp_ / "accounts/etc/shadow", "root:*:19000:0:99999:7:::\nzezazezuvodezo:!:19000::::::\n"
                                    "alice:!$6$x$y:19000:0:99999:7::1:\n");
  ASSERT_EQ(RunCommand(leave, &out, Env()), 0) << out;
  EXPECT_NE(Slurp(tmp_ / "accounts/etc/shadow").find("alice:!$6$x$y:"), std::string::npos)
      << "a lock set by hand after leaving was lifted";
}

}  // namespace
}  // namespace testsupport
