// The project's Debian package, built by the packaging script and installed,
// upgraded, removed and purged in throw-away roots with dpkg --root and the
// maintainer scripts run outside a chroot (they honour DPKG_ROOT).
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr char kData[] = "/var/lib/Quorith/PlenxIdentityAgent";
constexpr char kWants[] = "/etc/systemd/system/multi-user.target.wants/mervane-service.service";

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to set owners";
    if (RunCommand({"/bin/sh", "-c", "command -v dpkg-deb && command -v dpkg-shlibdeps"}) != 0)
      GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is missing";
    HostTree(tmp_ / "host").MakeMachine();
  }

  // Builds the package as `version` and returns its path.
  std::string Build(const std::string& version) {
    const char* build = std::getenv("PLENX_BUILD_DIR");
    std::string out;
    const int rc = RunCommand({PLENX_SOURCE_DIR "/packaging/build-deb.sh", build ? build : ".", version,
                               tmp_.Path().string()},
                              &out, {{"PLENX_DEB_COMPRESS", "gzip"}});
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  // An empty system: a dpkg database and the account files.
  std::string NewRoot(const std::string& name) {
    const std::string r = tmp_ / name;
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
    std::vector<std::string> argv{"/usr/bin/dpkg", "--root", root, "--force-script-chrootless",
                                  "--force-depends", "--log", tmp_ / "dpkg.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, out,
                      {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"PLENX_HOST_ROOT", tmp_ / "host"},
                       {"DEBIAN_FRONTEND", "noninteractive"}});
  }

  std::string Account(const std::string& root) {
    std::istringstream in(Slurp(root + "/etc/passwd"));
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("zezazezuvodezo:")) return l;
    return "";
  }

  TempDir tmp_;
};

TEST_F(PackageTest, InstallsProvisionsUpgradesAndPurgesInAThrowAwayRoot) {
  const std::string v164 = Build("1.0.0-00164");
  const std::string v165 = Build("1.0.0-00165");
  ASSERT_TRUE(fs::exists(v164)) << v164;
  ASSERT_TRUE(fs::exists(v165)) << v165;
  const std::string root = NewRoot("provisioned");
  Put(root + "/etc/quorith/PlenxIdentityAgentInstall.conf", "Tenant = tenant-7\nDomain=cloud.example:8443\n", 0600);

  std::string out;
  ASSERT_EQ(Dpkg(root, {"-i", v164}, &out), 0) << out;
  EXPECT_TRUE(fs::exists(root + "/usr/sbin/PlenxIdentityAgent"));
  EXPECT_TRUE(fs::exists(root + "/usr/bin/plenx-provision"));
  EXPECT_TRUE(fs::exists(root + "/lib/systemd/system/mervane-service.service"));
  EXPECT_TRUE(fs::is_symlink(root + kWants)) << out;
  // A system account without login or home, made before the data folder.
  const std::string account = Account(root);
  EXPECT_TRUE(account.ends_with(":/nonexistent:/usr/sbin/nologin")) << account;
  EXPECT_LT(std::stoi(account.substr(account.find(":x:") + 3)), 1000) << account;
  const std::string data = root + kData;
  EXPECT_EQ(Slurp(data + "/tenant"), "tenant-7");
  EXPECT_EQ(Slurp(data + "/domain"), "cloud.example:8443");
  EXPECT_EQ(Slurp(data + "/device_status"), "newly_installed");
  EXPECT_EQ(fs::status(data + "/registration.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The agent's own state survives the upgrade; nothing is provisioned again.
  Put(data + "/device_status", "approved");
  const std::string key2 = Slurp(data + "/k2");
  ASSERT_EQ(Dpkg(root, {"-i", v165}, &out), 0) << out;
  std::string version;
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
  const std::string root = NewRoot("bare");
  std::string out;
  ASSERT_EQ(Dpkg(root, {"-i", deb}, &out), 0) << out;
  EXPECT_NE(out.find("not provisioned yet"), std::string::npos) << out;
  EXPECT_NE(out.find("plenx-provision --tenant TENANT --domain HOST[:PORT]"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root + kData + "/device_status"));
  EXPECT_FALSE(fs::exists(root + kWants));
  EXPECT_NE(Account(root), "");  // the account is there for a later provisioning
}

}  // namespace
}  // namespace testsupport
