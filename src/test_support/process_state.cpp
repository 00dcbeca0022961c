// The one list of process-wide objects. A module that adds one adds its
// reset here, so every fixture gets it without picking.
#include "activity/activity.h"
#include "core/clock.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "logger/logger.h"
#include "quit_manager/quit_manager.h"
#include "service/reports.h"
#include "service/service_internal.h"
#include "system/system.h"
#include "test_support/test_support.h"
#include "user/user.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"
#include "websocket/conversation.h"

namespace testsupport {

void ResetProcessState() {
  // Queries still running would write into the next test's state.
  sys::WaitQueryThreadsForTest();
  websocket::Conversation().ResetForTest();
  activity::ResetForTest();
  quit_manager::ResetForTest();
  service::ResetLastSystemStatusForTest();
  service::SetDeviceIdentity("");
  db::ResetForTest();
  crypto::ResetMasterProtectorForTest();
  user::SetInstance(nullptr);
  utils::GlobalWatcher().ResetForTest();
  utils::ResetDeviceStatusForTest();
  utils::ResetConfigCacheForTest();
  core::SetClockForTest(nullptr);
  logger::ResetForTest();
}

DataFolderTest::DataFolderTest()
    : programData_("PROGRAMDATA", (root_ / "pd").string()),
      data_(root_ / "pd/Quorith/PlenxIdentityAgent") {
  fs::create_directories(data_);
  ResetProcessState();
}

DataFolderTest::~DataFolderTest() { ResetProcessState(); }

HostTree DataFolderTest::UseHostRoot() {
  if (!hostRoot_) hostRoot_.emplace("PLENX_HOST_ROOT", (root_ / "host").string());
  fs::create_directories(root_ / "host");
  return HostTree(root_ / "host");
}

fs::path DataFolderTest::UseAccountsRoot() {
  if (!accountsRoot_) accountsRoot_.emplace("PLENX_ACCOUNTS_ROOT", (root_ / "accounts").string());
  fs::create_directories(root_ / "accounts/etc");
  return root_ / "accounts";
}

void DataFolderTest::CaptureLog() { logger::ResetLogPathAndLogLevel((root_ / "service.log").string(), ""); }

}  // namespace testsupport
