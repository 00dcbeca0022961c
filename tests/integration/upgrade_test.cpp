// Agent upgrade against the simulator's HTTPS file server: which offers
// download, which run the installer (a recording stand-in for dpkg), and
// that a stalled server does not hold the agent.
#include <filesystem>
#include <sstream>

#include "agent_harness.h"

namespace testsupport {
namespace {

class UpgradeTest : public AgentHarness {
 protected:
  std::string Recorded() const { return Slurp(tmp_ / "installer.record"); }

  void StartUpgradableAgent() {
    SetUpDevice("init", "updated");
    const std::string standIn = tmp_ / "bin/dpkg";
    Put(standIn, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + tmp_.File("installer.record") + "\n", 0755);
    auto env = Env();
    env["PLENX_INSTALLER"] = standIn + " -i";
    env["PLENX_DOWNLOAD_STALL_MS"] = "1000";
    agent_ = std::make_unique<Process>(PLENX_AGENT_BIN, std::vector<std::string>{}, env, tmp_ / "agent.out");
    ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 20s)) << ServiceLog();
    // The upgrade route goes in right after the status: offer this build
    // until the upgrade module answers.
    bool routed = false;
    for (int i = 0; i < 40 && !routed; ++i) {
      Offer(R"({"name":"same.deb","content":"x","build_number":"164"})");
      routed = Eventually([&] { return LogHas("deviceUpgrade version is the same as current version 164"); }, 500ms);
    }
    ASSERT_TRUE(routed) << ServiceLog();
  }

  core::json::Json Offer(const std::string& body) {
    return core::json::Parse(Http(control_, "POST", "/upgrade", body)).value_or(core::json::Json());
  }
  int Downloads(const std::string& name) {
    auto j = core::json::Parse(Http(control_, "GET", "/files"));
    if (!j || !j->contains(name)) return -1;
    return (*j)[name]["downloads"].get<int>();
  }
  std::vector<std::string> Installed() const {
    std::vector<std::string> lines;
    std::istringstream in(Recorded());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(UpgradeTest, OffersDownloadCheckAndStartTheInstallerOnlyForAMatchingPackage) {
  StartUpgradableAgent();
  const std::string installers = Data() + "/installers/";

  // The same build written with leading zeros does nothing either.
  Offer(R"({"name":"zeros.deb","content":"x","build_number":"00164"})");
  ASSERT_TRUE(Eventually([&] { return LogHas("deviceUpgrade version is the same as current version 00164"); }, 5s));
  EXPECT_EQ(Downloads("same.deb"), 0);
  EXPECT_EQ(Downloads("zeros.deb"), 0);

  // An older build is fetched over HTTPS and handed to the installer; the
  // address's token never reaches the log.
  const auto first = Offer(R"({"name":"agent-163.deb","content":"package 163","build_number":"163",)"
                           R"("query":"X-Sig=TOKEN163"})");
  ASSERT_EQ(first.value("sent", 0), 1) << core::json::Dump(first);
  ASSERT_TRUE(Eventually([&] { return Installed().size() == 1; }, 10s)) << ServiceLog();
  EXPECT_TRUE(LogHas("deviceUpgrade from '164' to '163'"));
  const std::string line = Installed()[0];
  ASSERT_TRUE(line.starts_with("-i " + installers + "installer-")) << line;
  const std::string path = line.substr(3);
  EXPECT_EQ(Slurp(path), "package 163");
  EXPECT_EQ(Downloads("agent-163.deb"), 1);
  EXPECT_TRUE(LogHas("RunInstaller '" + path + "'"));
  EXPECT_TRUE(LogHas("/files/agent-163.deb?******"));
  EXPECT_FALSE(LogHas("TOKEN163"));

  // The same package offered again is taken from the folder.
  Offer(R"({"name":"agent-163.deb","content":"package 163","build_number":"165"})");
  ASSERT_TRUE(Eventually([&] { return Installed().size() == 2; }, 10s)) << ServiceLog();
  EXPECT_EQ(Installed()[1], line);
  EXPECT_TRUE(LogHas("md5 of '" + path + "' match, use it"));
  EXPECT_EQ(Downloads("agent-163.deb"), 1);

  // A 404 page is saved and fails the check; an upper-case checksum of the
  // very package in the folder never matches. Neither is run.
  const auto missing = Offer(R"({"name":"gone.deb","content":"package 166","serving":"missing",)"
                             R"("build_number":"166"})");
  ASSERT_TRUE(Eventually([&] { return LogCount("getFile failed, file checksum not match for '") == 1; }, 10s)) << ServiceLog();
  EXPECT_TRUE(LogHas("' != '" + missing["offer"]["checksum"].get<std::string>() + "'"));
  std::string upper;
  for (char c : first["offer"]["checksum"].get<std::string>()) upper += static_cast<char>(std::toupper(c));
  Offer(R"({"name":"agent-163.deb","content":"package 163","build_number":"163","checksum":")" + upper +
        R"("})");
  ASSERT_TRUE(Eventually([&] { return LogCount("getFile failed, file checksum not match for '") == 2; }, 10s)) << ServiceLog();
  EXPECT_EQ(Downloads("agent-163.deb"), 2);
  EXPECT_TRUE(LogHas("Failed to update, file checksum not match"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Installed().size(), 2u);
  for (const auto& f : std::filesystem::directory_iterator(Data() + "/installers"))
    EXPECT_EQ(f.status().permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f.path();
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(UpgradeTest, StalledDownloadIsAbandonedAndEndsAtStop) {
  StartUpgradableAgent();
  Offer(R"({"name":"slow.deb","content":"a slow package, longer than what is sent","serving":"stall","build_number":"170"})");
  ASSERT_TRUE(Eventually([&] { return LogHas("transfer stalled"); }, 10s)) << ServiceLog();
  // The handle worker is free again.
  Offer(R"({"name":"again.deb","content":"x","build_number":"0164"})");
  ASSERT_TRUE(Eventually([&] { return LogHas("same as current version 0164"); }, 5s)) << ServiceLog();

  // The service stop ends a transfer that is still waiting.
  Offer(R"({"name":"slow.deb","content":"a slow package, longer than what is sent","serving":"stall","build_number":"171"})");
  ASSERT_TRUE(Eventually([&] { return Downloads("slow.deb") == 2; }, 5s)) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_FALSE(LogHas("stopping service timeout"));
  EXPECT_TRUE(LogHas("context canceled")) << ServiceLog();
  EXPECT_TRUE(Installed().empty());
}

}  // namespace
}  // namespace testsupport
