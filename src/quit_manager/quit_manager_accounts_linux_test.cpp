// The quit manager on a private account tree changed by the real
// shadow-utils (run with --prefix).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quit_manager/quit_manager.h"
#include "test_support/test_support.h"
#include "user/platform/platform.h"
#include "user/testing/fake_users.h"
#include "user/user.h"
#include "utils/utils.h"

namespace fs = std::filesystem;

namespace {

class AccountsTreeTest : public testsupport::DataFolderTest {
 protected:
  // In the shadow lines a leading ! locks the password and the 1 near the end is the expiry day,
  // so carol and dave are both locked and expired. The sudo line makes administrators of its three
  // members; dave has only the primary group 100. Members with initializers are set up before this
  // body runs, so the bindings below are already in place when the files are written.
  AccountsTreeTest() {
    // Administrator and the service account are enabled administrators,
    // carol a disabled one, dave a disabled ordinary user.
    testsupport::PutAccountFiles(
        UseAccountsRoot(),
        {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                   "Administrator:x:1001:1001::/home/Administrator:/bin/bash\n"
                   "zezazezuvodezo:x:1002:1002::/home/zezazezuvodezo:/usr/sbin/nologin\n"
                   "carol:x:1003:1003::/home/carol:/bin/bash\n"
                   "dave:x:1004:100::/home/dave:/bin/bash\n",
         .shadow = "root:*:19000:0:99999:7:::\n"
                   "Administrator:$6$a$b:19000:0:99999:7:::\n"
                   "zezazezuvodezo:$6$s$t:19000:0:99999:7:::\n"
                   "carol:!$6$c$d:19000:0:99999:7::1:\n"
                   "dave:!$6$d$e:19000:0:99999:7::1:\n",
         .group = "root:x:0:\nsudo:x:27:Administrator,zezazezuvodezo,carol\nusers:x:100:\n"
                  "Administrator:x:1001:\nzezazezuvodezo:x:1002:\ncarol:x:1003:\n",
         .gshadow = "root:*::\nsudo:*::Administrator,zezazezuvodezo,carol\nusers:*::\n"
                    "Administrator:!::\nzezazezuvodezo:!::\ncarol:!::\n"});
  }

  testsupport::ScopedEnv adminGroup_{"PLENX_ADMIN_GROUP", std::nullopt};
  // Binds the platform's own implementation rather than a fake, so the calls work on the account
  // files.
  testing_users::ScopedUsers bind_{&user::platform::Default()};

  // A failed read fails the test by itself, so the false returned for it cannot let an
  // EXPECT_FALSE pass unnoticed.
  static bool enabled(const std::string& name) {
    auto e = user::GetEnabled(name);
    EXPECT_TRUE(e) << name << ": " << e.error().Message();
    return e.value_or(false);
  }
};

TEST_F(AccountsTreeTest, QuitWithOnlyTheServiceAccountLeftRestoresAdministrators) {
  ASSERT_TRUE(quit_manager::Track());  // Administrator enabled at approval
  ASSERT_TRUE(user::SetEnabled("Administrator", false));  // the directory took it over
  ASSERT_FALSE(enabled("Administrator"));

  // The only enabled administrator now is the service account, which does not count, so DoQuit
  // goes on to enable carol and Administrator.
  quit_manager::DoQuit();

  EXPECT_TRUE(enabled("Administrator"));
  EXPECT_TRUE(enabled("carol"));
  EXPECT_TRUE(enabled("zezazezuvodezo"));
  // Disabled too, but outside the administrator group, so getAdmins never hands dave to
  // enableAdmins.
  EXPECT_FALSE(enabled("dave"));
}

TEST_F(AccountsTreeTest, QuitWithAnotherEnabledAdministratorChangesNothing) {
  ASSERT_TRUE(quit_manager::Track());
  const fs::path shadow = root_ / "accounts/etc/shadow";
  // Compared along with the content, since rewriting the same bytes would show only in the time.
  const auto before = fs::last_write_time(shadow);
  std::ifstream in(shadow);
  const std::string content((std::istreambuf_iterator<char>(in)), {});

  // Administrator is still enabled, so DoQuit returns before it enables anyone or reads the
  // record.
  quit_manager::DoQuit();

  std::ifstream again(shadow);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), content);
  EXPECT_EQ(fs::last_write_time(shadow), before);
  EXPECT_FALSE(enabled("carol"));
}

}  // namespace
