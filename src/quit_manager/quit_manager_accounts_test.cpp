// The quit manager on a private account tree changed by the real
// shadow-utils (run with --prefix).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quit_manager/quit_manager.h"
#include "user/user.h"
#include "utils/utils.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads it.
void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Gives each test a fresh directory holding both the account files and the data folder. The code
// under test finds them through environment variables, which belong to the whole process, so these
// tests cannot share a process in parallel.
class AccountsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quitmgr-accounts-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
    root_ = ::mkdtemp(tmpl.data());
    ASSERT_FALSE(root_.empty());
    const fs::path accounts = root_ / "accounts";
    fs::create_directories(accounts / "etc");
    // Administrator and the service account are enabled administrators,
    // carol a disabled one, dave a disabled ordinary user.
    writeAll(accounts / "etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "Administrator:x:1001:1001::/home/Administrator:/bin/bash\n"
             "zezazezuvodezo:x:1002:1002::/home/zezazezuvodezo:/usr/sbin/nologin\n"
             "carol:x:1003:1003::/home/carol:/bin/bash\n"
             "dave:x:1004:100::/home/dave:/bin/bash\n");
    // The ! before a hash locks that password and the 1 in the eighth field is an expiry day long
    // past: carol and dave have both, the two enabled accounts have neither.
    writeAll(accounts / "etc/shadow",
             "root:*:19000:0:99999:7:::\n"
             "Administrator:$6$a$b:19000:0:99999:7:::\n"
             "zezazezuvodezo:$6$s$t:19000:0:99999:7:::\n"
             "carol:!$6$c$d:19000:0:99999:7::1:\n"
             "dave:!$6$d$e:19000:0:99999:7::1:\n");
    writeAll(accounts / "etc/group",
             "root:x:0:\nsudo:x:27:Administrator,zezazezuvodezo,carol\nusers:x:100:\n"
             "Administrator:x:1001:\nzezazezuvodezo:x:1002:\ncarol:x:1003:\n");
    writeAll(accounts / "etc/gshadow",
             "root:*::\nsudo:*::Administrator,zezazezuvodezo,carol\nusers:*::\n"
             "Administrator:!::\nzezazezuvodezo:!::\ncarol:!::\n");
    // The range for ordinary users takes in the test accounts, 1001 to 1004, and leaves out root
    // with 0.
    writeAll(accounts / "etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    fs::permissions(accounts / "etc/shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(accounts / "etc/gshadow", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("PLENX_ACCOUNTS_ROOT", accounts.c_str(), 1);
    ::unsetenv("PLENX_ADMIN_GROUP");
    ::setenv("PROGRAMDATA", (root_ / "data").c_str(), 1);
    // Must follow the setting of PROGRAMDATA, so that the folder created here lies under the
    // test's directory and Track has a place to write.
    auto dir = utils::GetDataFolder();
    ASSERT_TRUE(dir);
    fs::create_directories(*dir);
    // Drops a path resolved by an earlier test, whose directory has since been removed.
    quit_manager::ResetForTest();
  }
  void TearDown() override {
    ::unsetenv("PLENX_ACCOUNTS_ROOT");
    quit_manager::ResetForTest();
    fs::remove_all(root_);
  }

  // Reports an unreadable state as a failure of its own; the false it then returns is only a
  // filler.
  static bool enabled(const std::string& name) {
    auto e = user::GetEnabled(name);
    EXPECT_TRUE(e) << name << ": " << e.error().Message();
    return e.value_or(false);
  }

  fs::path root_;
};

TEST_F(AccountsTreeTest, QuitWithOnlyTheServiceAccountLeftRestoresAdministrators) {
  ASSERT_TRUE(quit_manager::Track());  // Administrator enabled at approval
  ASSERT_TRUE(user::SetEnabled("Administrator", false));  // the directory took it over
  ASSERT_FALSE(enabled("Administrator"));

  // At this point Administrator and carol are disabled and the service account is enabled. DoQuit
  // enables the first two, then sets Administrator to the recorded true once more.
  quit_manager::DoQuit();

  EXPECT_TRUE(enabled("Administrator"));
  EXPECT_TRUE(enabled("carol"));
  EXPECT_TRUE(enabled("zezazezuvodezo"));
  // DoQuit enables administrators and tracked accounts only, and dave is neither.
  EXPECT_FALSE(enabled("dave"));
}

TEST_F(AccountsTreeTest, QuitWithAnotherEnabledAdministratorChangesNothing) {
  ASSERT_TRUE(quit_manager::Track());
  const fs::path shadow = root_ / "accounts/etc/shadow";
  // Taken after Track, so only what DoQuit does to the shadow file can make a difference.
  const auto before = fs::last_write_time(shadow);
  std::ifstream in(shadow);
  const std::string content((std::istreambuf_iterator<char>(in)), {});

  quit_manager::DoQuit();

  std::ifstream again(shadow);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), content);
  // Catches a rewrite that leaves the content equal, such as locking and unlocking an account
  // again.
  EXPECT_EQ(fs::last_write_time(shadow), before);
  EXPECT_FALSE(enabled("carol"));
}

}  // namespace
