// Agent upgrade against the simulator's HTTPS file server: which offers
// download, which run the installer (a recording stand-in for apt-get, or
// apt-get itself on a throw-away dpkg root), and that no server, package or
// file system can hold the agent, fill its disk or slip a stranger's
// package in.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "agent_harness.h"

namespace testsupport {
namespace {

class UpgradeTest : public AgentHarness {
 protected:
  std::string Recorded() const { return Slurp(tmp_ / "installer.record"); }

  // The agent with a recording installer; `env` adds or replaces variables.
  void StartUpgradableAgent(std::map<std::string, std::string> env = {}) {
    if (!std::filesystem::exists(tmp_ / "sim.out")) SetUpDevice("init", "updated");
    const std::string standIn = tmp_ / "bin/apt-get";
    Put(standIn, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + tmp_.File("installer.record") + "\n", 0755);
    envOverrides_["PLENX_INSTALLER"] = standIn + " install";
    envOverrides_["PLENX_DOWNLOAD_STALL_MS"] = "1000";
    // No signing key unless a test installs one.
    envOverrides_["PLENX_UPGRADE_KEY"] = tmp_ / "no-signing-key.pem";
    for (const auto& [k, v] : env) envOverrides_[k] = v;
    StartAgent();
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

  // A package made as a publisher makes one: `package` for `arch` at
  // `version`, with an extra control line when given.
  std::string Deb(const std::string& name, const std::string& package = "mervane-service",
                  std::string arch = "", const std::string& version = "1.0.0-00165",
                  const std::string& extraControl = "") {
    if (arch.empty()) RunCommand({"/usr/bin/dpkg", "--print-architecture"}, &arch);
    while (!arch.empty() && arch.back() == '\n') arch.pop_back();
    const std::string tree = tmp_ / ("deb-" + name);
    Put(tree + "/usr/share/plenx-test/" + name, name + " " + version + "\n", 0644);
    Put(tree + "/DEBIAN/control",
        "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch +
            "\nMaintainer: Test <test@example.invalid>\n" + extraControl + "Description: test package\n x\n",
        0644);
    const std::string deb = tmp_ / (name + ".deb");
    std::string out;
    EXPECT_EQ(RunCommand({"/usr/bin/dpkg-deb", "-Zgzip", "--root-owner-group", "--build", tree, deb}, &out), 0) << out;
    return deb;
  }

  core::json::Json Offer(const std::string& body) {
    return core::json::Parse(Http(control_, "POST", "/upgrade", body)).value_or(core::json::Json());
  }
  core::json::Json OfferFile(const std::string& name, const std::string& path, const std::string& build,
                             const std::string& more = "") {
    return Offer(R"({"name":")" + name + R"(","path":")" + path + R"(","build_number":")" + build + "\"" + more + "}");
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
  std::vector<std::string> InstallerFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(Data() + "/installers", ec))
      names.push_back(f.path().filename().string());
    return names;
  }
  // Waits for the `n`th "Failed to update" line and returns the log.
  std::string FailedUpdate(size_t n) {
    EXPECT_TRUE(Eventually([&] { return LogCount("Failed to update, ") >= n; }, 15s)) << ServiceLog();
    return ServiceLog();
  }
};

TEST_F(UpgradeTest, OffersDownloadCheckAndStartTheInstallerOnlyForAMatchingPackage) {
  StartUpgradableAgent();
  const std::string installers = Data() + "/installers/";
  // The installer runs on the account helper's own copy of the download.
  const std::string staging = Data() + ".helper/";
  // Offered as build 163; the package itself is newer than the installed
  // build, as the helper runs no older one whatever the offer says.
  const std::string deb163 = Deb("agent-163", "mervane-service", "", "1.0.0-00165");

  // The same build written with leading zeros does nothing either.
  Offer(R"({"name":"zeros.deb","content":"x","build_number":"00164"})");
  ASSERT_TRUE(Eventually([&] { return LogHas("deviceUpgrade version is the same as current version 00164"); }, 5s));
  EXPECT_EQ(Downloads("same.deb"), 0);
  EXPECT_EQ(Downloads("zeros.deb"), 0);

  // An older build is fetched over HTTPS and handed to the installer; the
  // address's token never reaches the log.
  const auto first = OfferFile("agent-163.deb", deb163, "163", R"(,"query":"X-Sig=TOKEN163")");
  ASSERT_EQ(first.value("sent", 0), 1) << core::json::Dump(first);
  ASSERT_TRUE(Eventually([&] { return Installed().size() == 1; }, 10s)) << ServiceLog();
  EXPECT_TRUE(LogHas("deviceUpgrade from '164' to '163'"));
  const std::string line = Installed()[0];
  ASSERT_TRUE(line.starts_with("install " + staging + "installer-")) << line;
  const std::string copy = line.substr(8);
  const std::string path = installers + copy.substr(staging.size());
  EXPECT_EQ(Slurp(copy), Slurp(deb163));
  EXPECT_EQ(Slurp(path), Slurp(deb163));
  EXPECT_EQ(Downloads("agent-163.deb"), 1);
  EXPECT_TRUE(LogHas("RunInstaller '" + path + "'"));
  EXPECT_TRUE(LogHas("/files/agent-163.deb?******"));
  EXPECT_FALSE(LogHas("TOKEN163"));
  // The stand-in's end is recorded for the next start.
  ASSERT_TRUE(Eventually([&] { return Slurp(Data() + "/upgrade_result").starts_with("exit 0\n"); }, 5s));

  // The same package offered again is taken from the folder.
  OfferFile("agent-163.deb", deb163, "165");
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
  OfferFile("agent-163.deb", deb163, "163", R"(,"checksum":")" + upper + "\"");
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

// 2 KiB/s is above the stall floor: only the deadline ends it, and cloud
// messages are handled meanwhile.
TEST_F(UpgradeTest, SlowDownloadLeavesCloudMessagesFlowingAndEndsAtItsDeadline) {
  StartUpgradableAgent({{"PLENX_DOWNLOAD_DEADLINE_MS", "8000"}});
  const std::string slow = R"({"name":"slow.deb","content":")" + std::string(200000, 's') +
                           R"(","serving":"slow","rate":2048,"build_number":"170"})";
  Offer(slow);
  ASSERT_TRUE(Eventually([&] { return Downloads("slow.deb") == 1; }, 5s)) << ServiceLog();
  std::this_thread::sleep_for(1500ms);  // past the stall window, still moving
  Http(control_, "POST", "/user-changed", R"({"id":"u-1","username":"alice","event":"updated"})");
  ASSERT_TRUE(Eventually([&] { return LogHas("Handle message 'userChangedEvent' done"); }, 3s)) << ServiceLog();
  EXPECT_FALSE(LogHas("Failed to update")) << "the download ended before the message was handled";
  EXPECT_FALSE(LogHas("transfer stalled"));

  const std::string log = FailedUpdate(1);
  EXPECT_NE(log.find("download not done within its deadline of 8000 ms"), std::string::npos) << log;
  EXPECT_TRUE(InstallerFiles().empty());

  // A newer offer replaces a running download at once.
  Offer(slow);
  ASSERT_TRUE(Eventually([&] { return Downloads("slow.deb") == 2; }, 5s)) << ServiceLog();
  Offer(R"({"name":"again.deb","content":"x","build_number":"0164"})");
  ASSERT_TRUE(Eventually([&] { return LogHas("same as current version 0164"); }, 3s)) << ServiceLog();
  EXPECT_NE(FailedUpdate(2).find("context canceled"), std::string::npos);

  // The service stop ends a transfer that is still running.
  Offer(slow);
  ASSERT_TRUE(Eventually([&] { return Downloads("slow.deb") == 3; }, 5s)) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_FALSE(LogHas("stopping service timeout"));
  EXPECT_EQ(LogCount("Failed to update, "), 3u) << ServiceLog();
  EXPECT_GE(LogCount("context canceled"), 2u) << ServiceLog();
  EXPECT_TRUE(InstallerFiles().empty());
  EXPECT_TRUE(Installed().empty());
}

TEST_F(UpgradeTest, OversizedBodiesAreRefusedAndNothingIsLeft) {
  StartUpgradableAgent({{"PLENX_DOWNLOAD_MAX_BYTES", "1048576"}});
  const std::string big = std::string(1048577, 'b');
  Offer(R"({"name":"big.deb","content":")" + big + R"(","build_number":"171"})");
  EXPECT_NE(FailedUpdate(1).find("body larger than 1048576 bytes"), std::string::npos);
  // Without a length announced the body is cut at the cap.
  Offer(R"({"name":"big.deb","content":")" + big + R"(","serving":"chunked","build_number":"171"})");
  FailedUpdate(2);
  EXPECT_EQ(LogCount("Failed to update, Get "), 2u);
  EXPECT_EQ(LogCount("body larger than 1048576 bytes"), 4u);  // getFile's line and the worker's
  EXPECT_EQ(Downloads("big.deb"), 2);
  EXPECT_TRUE(InstallerFiles().empty());
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(StopAgent(), 0);
}

// The data folder on a small file system of its own, as the stores are.
TEST_F(UpgradeTest, ADownloadStopsAboveTheFreeSpaceFloor) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string pd = tmp_ / "pd";
  std::filesystem::create_directories(pd);
  std::string out;
  if (RunCommand({"/bin/mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", pd}, &out) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << out;
  struct Unmount {
    std::string at;
    ~Unmount() { RunCommand({"/bin/umount", "-l", at}); }
  } unmount{pd};
  // 24 MiB must stay free; a 12 MiB package would leave about 19.
  StartUpgradableAgent({{"PLENX_DOWNLOAD_FREE_FLOOR", std::to_string(24 << 20)}});
  Offer(R"({"name":"fat.deb","content":")" + std::string(12 << 20, 'f') + R"(","build_number":"172"})");
  EXPECT_NE(FailedUpdate(1).find("bytes free in the data folder"), std::string::npos);
  // Not even the length announced is written when it would cross the floor.
  Offer(R"({"name":"fat.deb","content":")" + std::string(12 << 20, 'f') +
        R"(","serving":"chunked","build_number":"172"})");
  FailedUpdate(2);
  EXPECT_EQ(LogCount("bytes free in the data folder"), 4u);  // getFile's line and the worker's
  EXPECT_TRUE(InstallerFiles().empty());
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(UpgradeTest, PlainHttpAndRedirectsToItAreRefused) {
  StartUpgradableAgent();
  const std::string deb = Deb("agent");
  OfferFile("plain.deb", deb, "173", R"(,"scheme":"http")");
  std::string log = FailedUpdate(1);
  EXPECT_NE(log.find("/files/plain.deb\\\": Protocol \\\"http\\\" not supported"), std::string::npos) << log;
  EXPECT_EQ(Downloads("plain.deb"), 0);

  // https that sends the agent on to http, where the package really is.
  OfferFile("target.deb", deb, "173");
  ASSERT_TRUE(Eventually([&] { return Installed().size() == 1; }, 10s)) << ServiceLog();
  const std::string http = "http://localhost:" + std::to_string(wssPort_) + "/files/target.deb";
  Offer(R"({"name":"moved.deb","content":"x","serving":"redirect","location":")" + http +
        R"(","build_number":"174"})");
  log = FailedUpdate(2);
  EXPECT_EQ(Downloads("moved.deb"), 1);
  EXPECT_EQ(Downloads("target.deb"), 1);
  EXPECT_NE(log.find("/files/moved.deb\\\": Protocol \\\"http\\\" not supported"), std::string::npos) << log;
  EXPECT_EQ(Installed().size(), 1u);
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(UpgradeTest, OnlyThisAgentsPackageForThisMachineIsRun) {
  StartUpgradableAgent();
  OfferFile("stranger.deb", Deb("stranger", "openssh-server"), "175");
  EXPECT_NE(FailedUpdate(1).find("package 'openssh-server' is not mervane-service, refused"), std::string::npos);
  std::string arch;
  RunCommand({"/usr/bin/dpkg", "--print-architecture"}, &arch);
  OfferFile("foreign.deb", Deb("foreign", "mervane-service", arch.starts_with("arm64") ? "amd64" : "arm64"), "175");
  EXPECT_NE(FailedUpdate(2).find("is not this machine's"), std::string::npos);
  Offer(R"({"name":"text.deb","content":"not a package","build_number":"175"})");
  EXPECT_NE(FailedUpdate(3).find("is not a readable package"), std::string::npos);
  EXPECT_TRUE(InstallerFiles().empty());
  EXPECT_TRUE(Installed().empty());
  EXPECT_EQ(StopAgent(), 0);
}

// The publisher's key pair made as docs/architecture.md tells.
TEST_F(UpgradeTest, WithASigningKeyOnlyAValidlySignedPackageIsRun) {
  const std::string priv = tmp_ / "publisher.pem", pub = tmp_ / "upgrade-signing-key.pem";
  std::string out;
  ASSERT_EQ(RunCommand({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", priv}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"/usr/bin/openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, &out), 0) << out;
  StartUpgradableAgent({{"PLENX_UPGRADE_KEY", pub}});
  const std::string deb = Deb("agent");

  OfferFile("unsigned.deb", deb, "176");
  EXPECT_NE(FailedUpdate(1).find("bad signature for '"), std::string::npos);
  OfferFile("altered.deb", deb, "176", R"(,"signing_key":")" + priv + R"(","signed_content":"another package")");
  EXPECT_NE(FailedUpdate(2).find("bad signature for '"), std::string::npos);
  EXPECT_TRUE(InstallerFiles().empty());
  EXPECT_TRUE(Installed().empty());

  OfferFile("signed.deb", deb, "176", R"(,"signing_key":")" + priv + R"(","query":"X-Sig=T")");
  ASSERT_TRUE(Eventually([&] { return Installed().size() == 1; }, 10s)) << ServiceLog();
  EXPECT_EQ(Downloads("signed.deb"), 1);
  EXPECT_EQ(LogCount("Failed to update, "), 2u);
  EXPECT_EQ(StopAgent(), 0);
}

// apt-get itself on a throw-away dpkg root holding this agent's package.
TEST_F(UpgradeTest, AnUpgradeWithUnmetDependenciesLeavesTheOldVersionAndIsReportedAtTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to set owners";
  if (RunCommand({"/bin/sh", "-c", "command -v apt-get && command -v dpkg-deb"}) != 0)
    GTEST_SKIP() << "apt-get or dpkg-deb is missing";
  const std::string root = tmp_ / "system";
  Put(root + "/var/lib/dpkg/status", "", 0644);
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                        "etc/apt/sources.list.d", "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                        "var/log/apt"})
    std::filesystem::create_directories(root + "/" + d);
  Put(root + "/etc/apt/sources.list", "", 0644);
  std::string out;
  ASSERT_EQ(RunCommand({"/usr/bin/dpkg", "--root", root, "--force-script-chrootless", "-i",
                        Deb("agent-164", "mervane-service", "", "1.0.0-00164")},
                       &out),
            0)
      << out;
  auto installed = [&] {
    std::string v;
    RunCommand({"/usr/bin/dpkg-query", "--admindir", root + "/var/lib/dpkg", "-W", "-f", "${Version} ${Status}",
                "mervane-service"},
               &v);
    return v;
  };
  const std::string apt = "apt-get -o Dir=" + root + " -o Dir::State::status=" + root +
                          "/var/lib/dpkg/status -o DPkg::Options::=--root=" + root +
                          " -o DPkg::Options::=--force-script-chrootless -o Debug::NoLocking=1"
                          " install --yes --no-remove --allow-downgrades";
  StartUpgradableAgent({{"PLENX_INSTALLER", apt}});
  OfferFile("agent-165.deb",
            Deb("agent-165", "mervane-service", "", "1.0.0-00165", "Depends: plenx-no-such-package\n"), "165");
  ASSERT_TRUE(Eventually([&] { return !Slurp(Data() + "/upgrade_result").empty(); }, 30s)) << ServiceLog();
  EXPECT_TRUE(Slurp(Data() + "/upgrade_result").starts_with("exit 100\n")) << Slurp(Data() + "/upgrade_result");
  EXPECT_EQ(installed(), "1.0.0-00164 install ok installed");
  EXPECT_EQ(Slurp(root + "/usr/share/plenx-test/agent-164"), "agent-164 1.0.0-00164\n");
  EXPECT_FALSE(std::filesystem::exists(root + "/usr/share/plenx-test/agent-165"));

  // The next start tells the log and the cloud.
  ASSERT_EQ(StopAgent(), 0);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("upgrade failed: the installer exited with status 100"); }, 10s))
      << ServiceLog();
  EXPECT_FALSE(std::filesystem::exists(Data() + "/upgrade_result"));
  auto uploaded = [&] {
    for (const auto& env : Received("log"))
      for (const auto& e : env["data"])
        if (e.value("event", "").find("upgrade failed: the installer exited with status 100") != std::string::npos)
          return true;
    return false;
  };
  ASSERT_TRUE(Eventually(uploaded, 20s)) << core::json::Dump(Received("log"));

  // A package whose dependencies are met goes in the same way.
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 20s)) << ServiceLog();
  bool routed = false;
  const std::string deb166 = Deb("agent-166", "mervane-service", "", "1.0.0-00166");
  for (int i = 0; i < 40 && !routed; ++i) {
    OfferFile("agent-166.deb", deb166, "166");
    routed = Eventually([&] { return Slurp(Data() + "/upgrade_result").starts_with("exit 0\n"); }, 5s);
  }
  ASSERT_TRUE(routed) << ServiceLog();
  EXPECT_EQ(installed(), "1.0.0-00166 install ok installed");
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace testsupport
