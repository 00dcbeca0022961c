// The project's Debian package, built by the packaging script and installed,
// upgraded, removed and purged in throw-away roots with dpkg --root and the
// maintainer scripts run outside a chroot (they honour DPKG_ROOT).
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Both paths start with a slash and are appended to a root, as in root + kData. The part up to
// /var/lib also has to match the PROGRAMDATA given to the agent below, or the agent and these
// checks would look at different folders.
constexpr char kData[] = "/var/lib/Quorith/PlenxIdentityAgent";
constexpr char kWants[] = "/etc/systemd/system/multi-user.target.wants/mervane-service.service";

// A test builds a package, makes an empty root, installs into it through Dpkg() and then reads the
// resulting files. The packages, roots and logs sit under tmp_, so tests share nothing and the
// machine's own package database stays out of it.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the bodies may rely on root
    // rights and on both packaging tools.
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to set owners";
    if (RunCommand({"/bin/sh", "-c", "command -v dpkg-deb && command -v dpkg-shlibdeps"}) != 0)
      GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is missing";
    // The maintainer scripts and the installed agent are both pointed at this tree through
    // PLENX_HOST_ROOT, so they see the same machine.
    HostTree(tmp_ / "host").MakeMachine();
  }

  // Builds the package as `version` and returns its path.
  std::string Build(const std::string& version) {
    const char* build = std::getenv("PLENX_BUILD_DIR");
    std::string out;
    // The failure below is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value. A caller that needs the package to exist has to check the path itself.
    const int rc = RunCommand({PLENX_SOURCE_DIR "/packaging/build-deb.sh", build ? build : ".", version,
                               tmp_.Path().string()},
                              &out, {{"PLENX_DEB_COMPRESS", "gzip"}});
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The script's last output line is taken as the path. Once the trailing newlines are gone,
    // "building\n/tmp/a.deb" gives "/tmp/a.deb"; with a single line rfind returns npos, npos + 1
    // wraps to 0 and the whole text is the path.
    return out.substr(out.rfind('\n') + 1);
  }

  // An empty system: a dpkg database and the account files.
  std::string NewRoot(const std::string& name) {
    const std::string r = tmp_ / name;
    // An empty status file means that no package is installed, so the first -i is a fresh
    // installation and not an upgrade.
    Put(r + "/var/lib/dpkg/status", "", 0644);
    fs::create_directories(r + "/var/lib/dpkg/info");
    fs::create_directories(r + "/var/lib/dpkg/updates");
    Put(r + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", 0644);
    Put(r + "/etc/group", "root:x:0:\n", 0644);
    Put(r + "/etc/shadow", "root:*:19000:0:99999:7:::\n", 0640);
    Put(r + "/etc/gshadow", "root:*::\n", 0640);
    return r;
  }

  // dpkg on `root`; the libraries the package needs live on this machine,
  // not in the empty root, hence --force-depends.
  int Dpkg(const std::string& root, const std::vector<std::string>& args, std::string* out) {
    // The log goes to the temporary directory, since dpkg would otherwise write to a log outside
    // it.
    std::vector<std::string> argv{"/usr/bin/dpkg", "--root", root, "--force-script-chrootless",
                                  "--force-depends", "--log", tmp_ / "dpkg.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    // dpkg looks for its helper programs in PATH, some of them in the sbin directories, so these
    // are listed explicitly.
    return RunCommand(argv, out,
                      {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"PLENX_HOST_ROOT", tmp_ / "host"},
                       {"DEBIAN_FRONTEND", "noninteractive"}});
  }

  // Returns the package account's whole passwd line, or an empty string when there is none; the
  // tests use the empty string to mean that the account is gone. The colon in the prefix keeps a
  // longer name with the same beginning from matching.
  std::string Account(const std::string& root) {
    std::istringstream in(Slurp(root + "/etc/passwd"));
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("zezazezuvodezo:")) return l;
    return "";
  }

  TempDir tmp_;
};

TEST_F(PackageTest, InstallsProvisionsUpgradesAndPurgesInAThrowAwayRoot) {
  // The two builds differ in their version, and 00164 sorts before 00165, so installing the second
  // over the first is an upgrade.
  const std::string v164 = Build("1.0.0-00164");
  const std::string v165 = Build("1.0.0-00165");
  ASSERT_TRUE(fs::exists(v164)) << v164;
  ASSERT_TRUE(fs::exists(v165)) << v165;
  const std::string root = NewRoot("provisioned");
  // The answers must be in place before dpkg runs, as the maintainer script reads them during
  // installation. One line has spaces around the equals sign and the other has none; the stored
  // tenant is compared below without spaces.
  Put(root + "/etc/quorith/PlenxIdentityAgentInstall.conf", "Tenant = tenant-7\nDomain=cloud.example:8443\n", 0600);

  std::string out;
  ASSERT_EQ(Dpkg(root, {"-i", v164}, &out), 0) << out;
  EXPECT_TRUE(fs::exists(root + "/usr/sbin/PlenxIdentityAgent"));
  EXPECT_TRUE(fs::exists(root + "/usr/bin/plenx-provision"));
  for (const char* unit : {"mervane-service.service", "mervane-service.socket", "mervane-service-helper.service",
                           "mervane-service-helper.socket"})
    EXPECT_TRUE(fs::exists(root + "/lib/systemd/system/" + unit)) << unit;
  // is_symlink looks at the link itself, so the check does not depend on whether its target
  // resolves from outside the root.
  EXPECT_TRUE(fs::is_symlink(root + kWants)) << out;
  // A system account without login or home, made before the data folder.
  const std::string account = Account(root);
  EXPECT_TRUE(account.ends_with(":/nonexistent:/usr/sbin/nologin")) << account;
  // The uid follows ":x:", and stoi stops at the next colon: "name:x:998:998:" gives 998, which is
  // below 1000, where the ordinary accounts start.
  EXPECT_LT(std::stoi(account.substr(account.find(":x:") + 3)), 1000) << account;
  const std::string data = root + kData;
  EXPECT_EQ(Slurp(data + "/tenant"), "tenant-7");
  EXPECT_EQ(Slurp(data + "/domain"), "cloud.example:8443");
  EXPECT_EQ(Slurp(data + "/device_status"), "newly_installed");
  // The mask leaves the nine rwx bits, so this demands exactly 0600: any access for group or
  // others fails, and so does a missing owner right.
  EXPECT_EQ(fs::status(data + "/registration.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The agent's own state survives the upgrade; nothing is provisioned again.
  Put(data + "/device_status", "approved");
  // Read before the upgrade, so that equal bytes afterwards show the file was kept and not made
  // anew. The status written above serves the same end: it differs from newly_installed, so a
  // reset would show.
  const std::string key2 = Slurp(data + "/k2");
  ASSERT_EQ(Dpkg(root, {"-i", v165}, &out), 0) << out;
  std::string version;
  // The query reads the root's own database. The format has no newline, so the output can be
  // compared with the bare version.
  RunCommand({"/usr/bin/dpkg-query", "--admindir", root + "/var/lib/dpkg", "-W", "-f", "${Version}",
              "mervane-service"},
             &version);
  EXPECT_EQ(version, "1.0.0-00165");
  EXPECT_EQ(Slurp(data + "/device_status"), "approved");
  EXPECT_EQ(Slurp(data + "/k2"), key2);
  EXPECT_EQ(out.find("provisioned for tenant"), std::string::npos) << out;

  // Remove keeps the data and the account; purge takes both.
  ASSERT_EQ(Dpkg(root, {"-r", "mervane-service"}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(root + "/usr/sbin/PlenxIdentityAgent"));
  EXPECT_EQ(Slurp(data + "/device_status"), "approved");
  EXPECT_NE(Account(root), "");
  ASSERT_EQ(Dpkg(root, {"-P", "mervane-service"}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(Account(root), "");
  EXPECT_FALSE(fs::exists(root + kWants));
}

TEST_F(PackageTest, WithoutTenantAndDomainTheServiceStaysStoppedAndTheWayOnIsShown) {
  const std::string deb = Build("1.0.0-00164");
  // This root gets no answers file, which is the one difference from the provisioned installation
  // above.
  const std::string root = NewRoot("bare");
  std::string out;
  ASSERT_EQ(Dpkg(root, {"-i", deb}, &out), 0) << out;
  EXPECT_NE(out.find("not provisioned yet"), std::string::npos) << out;
  EXPECT_NE(out.find("plenx-status join --tenant TENANT --domain HOST[:PORT]"), std::string::npos) << out;
  // The missing status file shows that provisioning did not run, and the missing link that the
  // service was not enabled for boot.
  EXPECT_FALSE(fs::exists(root + kData + "/device_status"));
  EXPECT_FALSE(fs::exists(root + kWants));
  EXPECT_NE(Account(root), "");  // the account is there for a later provisioning
}

// The installed agent as a plain installation runs it: provisioned by the
// maintainer script from the answers file (nothing seeds the random key),
// trusting the cloud through the CAFile= answer alone.
TEST_F(PackageTest, TheInstalledAgentServesADirectoryUserWithItsOwnRandomKey) {
  const std::string deb = Build("1.0.0-00164");
  const std::string root = NewRoot("live");
  // The file does not exist yet: installation stores just this path, and the simulator writes the
  // certificate there when it starts.
  const std::string ca = tmp_ / "ca.pem";
  // Port 1 is a placeholder. The simulator needs the registration.json that the installation
  // makes, so it starts later, and its real port replaces this one before the agent first runs.
  Put(root + "/etc/quorith/PlenxIdentityAgentInstall.conf",
      "Tenant=tenant-1\nDomain=localhost:1\nCAFile=" + ca + "\nOfflineDays=30\n", 0600);
  std::string out;
  ASSERT_EQ(Dpkg(root, {"-i", deb}, &out), 0) << out;
  EXPECT_NE(out.find("registers once restarted"), std::string::npos) << out;
  const std::string data = root + kData;
  EXPECT_EQ(Slurp(data + "/cafile"), ca);
  EXPECT_EQ(Slurp(data + "/offline_days"), "30");
  EXPECT_EQ(ModeOf(data + "/offline_days"), 0600u);
  // A directory user's local account beside the ones dpkg made.
  auto append = [&](const std::string& file, const std::string& line) { Put(root + file, Slurp(root + file) + line, 0644); };
  append("/etc/passwd", "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n");
  // The "!" is no usable password hash, so alice has no local password that could explain a
  // successful sign-in.
  append("/etc/shadow", "alice:!:19000::::::\n");
  append("/etc/group", "sudo:x:27:\nusers:x:100:\nalice:x:1001:\n");
  append("/etc/gshadow", "sudo:*::\nusers:*::\nalice:!::\n");
  // With this range alice's 1001 counts as an ordinary account, while the package's own account
  // lies below it.
  Put(root + "/etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n", 0644);

  // The cloud knows the registered device as approved, and the user.
  constexpr char kMaster[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  const auto reg = core::json::Parse(Slurp(data + "/registration.json")).value();
  // The installation chose the uuid, so the directory entry has to be built from the registration
  // file for the simulator to recognise this device.
  Put(tmp_ / "dir.json", core::json::Dump(core::json::Json{
                             {"devices",
                              {{{"uuid", reg["uuid"]}, {"status", "approved"}, {"master_key", kMaster}}}}}));
  const std::string simOut = tmp_ / "sim.out";
  // Port 0 lets the system pick free ports. The simulator reports them as JSON in its output,
  // which is why the test polls that file before it talks to it.
  Process sim(PLENX_SIM_BIN,
              {"--state-dir", tmp_ / "sim-state", "--ca-out", ca, "--control-port", "0", "--port", "0",
               "--directory", tmp_ / "dir.json", "--registration", data + "/registration.json"},
              {}, simOut);
  ASSERT_TRUE(Eventually([&] { return JsonInt(Slurp(simOut), "control_port") > 0; }, 20s)) << Slurp(simOut);
  const int control = static_cast<int>(JsonInt(Slurp(simOut), "control_port"));
  Put(data + "/domain", "localhost:" + std::to_string(JsonInt(Slurp(simOut), "wss_port")));
  Http(control, "POST", "/users",
       R"({"id":"u-alice","username":"alice","password":"pass 1","userStatus":"Active","privilege":"user"})");

  const std::string sock = tmp_ / "agent.sock";
  // PROGRAMDATA plus the package's folder names gives the same data folder as kData, so the agent
  // finds what the maintainer script wrote. The accounts root is the package's root, and the
  // millisecond units shorten the agent's waits.
  const std::map<std::string, std::string> env = {
      {"PROGRAMDATA", root + "/var/lib"}, {"PLENX_HOST_ROOT", tmp_ / "host"}, {"PLENX_ACCOUNTS_ROOT", root},
      {"PLENX_UTMP", tmp_ / "utmp"},       {"PLENX_PIPE_PATH", sock},          {"PLENX_TICK_MS", "100"},
      {"PLENX_INIT_WAIT_MS", "3000"},     {"PLENX_BACKOFF_UNIT_MS", "100"},   {"PLENX_PERIOD_UNIT_MS", "100"}};
  const std::string agentBin = root + "/usr/sbin/PlenxIdentityAgent";
  const std::string log = data + "/log/service.log";
  // The log carries over from one start to the next, so counts add up: a line written once per
  // start is found twice after two starts.
  auto count = [&](const std::string& text) {
    const std::string l = Slurp(log);
    size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  };
  // Reads the database while the agent may be using it. The busy timeout is set before the
  // statement is prepared, so a lock held by the agent is waited for up to 5 s instead of
  // throwing; the connection closes on return.
  auto masterRows = [&] {
    std::vector<std::string> v;
    SQLite::Database r(data + "/random.db", SQLite::OPEN_READONLY);
    r.setBusyTimeout(5000);
    SQLite::Statement q(r, "SELECT value FROM random WHERE type = 1");
    while (q.executeStep()) v.push_back(q.getColumn(0).getString());
    return v;
  };
  // Returns the client's exit status, 0 for a successful sign-in. The password goes through
  // standard input and so stays out of the process list.
  auto signIn = [&](const std::string& password) {
    std::string o;
    return RunCommand({PLENX_SIGNIN_BIN, "--socket", sock, "--timeout", "20", "auth", "alice", "--password-stdin"},
                      &o, {}, password + "\n");
  };

  // The first start after installation waits for a restart.
  {
    Process agent(agentBin, {}, env, tmp_ / "agent1.out");
    ASSERT_TRUE(Eventually([&] { return Slurp(data + "/device_status") == "reboot_needed"; }, 20s)) << Slurp(log);
    agent.Signal(SIGTERM);
    // The agent must be gone before the next block starts one, since two cannot share the data
    // folder; hence an ASSERT.
    ASSERT_EQ(agent.Wait(6s), 0);
  }
  std::vector<std::string> made;
  {
    Process agent(agentBin, {}, env, tmp_ / "agent2.out");
    // A count of exactly 1 also shows that the first start, which stopped at reboot_needed, did
    // not get this far.
    ASSERT_TRUE(Eventually([&] { return count("Verifier db ready") == 1; }, 30s)) << Slurp(log);
    made = masterRows();
    ASSERT_EQ(made.size(), 1u);
    // Retried because the log line does not prove that the cloud session is up. The wrong password
    // is tried once and after a success, so its refusal cannot be put down to a session still
    // starting.
    ASSERT_TRUE(Eventually([&] { return signIn("pass 1") == 0; }, 20s)) << Slurp(log);
    EXPECT_NE(signIn("wrong"), 0);
    // A second agent on the same folder leaves at once and says why.
    Process second(agentBin, {}, env, tmp_ / "second.out");
    // The first agent is still running here, which is what makes the second one exit with 1.
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_NE(Slurp(tmp_ / "second.out").find("another agent is running on the data folder"), std::string::npos)
        << Slurp(tmp_ / "second.out");
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(6s), 0);
  }
  {
    Process agent(agentBin, {}, env, tmp_ / "agent3.out");
    ASSERT_TRUE(Eventually([&] { return count("Verifier db ready") == 2; }, 30s)) << Slurp(log);
    // The same single row as before the restart, and one creation line over all the starts, show
    // that the key was loaded again and not replaced.
    EXPECT_EQ(masterRows(), made);
    EXPECT_EQ(count("Created the device random key"), 1u);
    // An EXPECT, so that a failed sign-in still lets the test go on to stop the agent in order.
    EXPECT_TRUE(Eventually([&] { return signIn("pass 1") == 0; }, 20s));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(6s), 0);
  }
}

}  // namespace
}  // namespace testsupport
