// The one list of process-wide objects. A module that adds one adds its
// reset here, so every fixture gets it without picking. Modules a build
// leaves out (the Windows one, so far) are not there to reset.
#include "core/clock.h"
#include "logger/logger.h"
#include "test_support/test_support.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"
#ifdef PLENX_WITH_activity
#include "activity/activity.h"
#endif
#ifdef PLENX_WITH_crypto
#include "crypto/crypto.h"
#endif
#ifdef PLENX_WITH_db
#include "db/db.h"
#endif
#ifdef PLENX_WITH_quit_manager
#include "quit_manager/quit_manager.h"
#endif
#ifdef PLENX_WITH_service
#include "service/reports.h"
#include "service/service_internal.h"
#endif
#ifdef PLENX_WITH_system
#include "system/system.h"
#endif
#ifdef PLENX_WITH_user
#include "user/user.h"
#endif
#ifdef PLENX_WITH_websocket
#include "websocket/conversation.h"
#endif

namespace testsupport {

void ResetProcessState() {
  // First: a test's settable clock may be gone already (a fixture member
  // dies before this base's destructor runs), and the resets below log.
  core::SetClockForTest(nullptr);
#ifdef PLENX_WITH_system
  // Queries still running would write into the next test's state.
  sys::WaitQueryThreadsForTest();
#endif
#ifdef PLENX_WITH_websocket
  websocket::Conversation().ResetForTest();
#endif
#ifdef PLENX_WITH_activity
  activity::ResetForTest();
#endif
#ifdef PLENX_WITH_quit_manager
  quit_manager::ResetForTest();
#endif
#ifdef PLENX_WITH_service
  service::ResetLastSystemStatusForTest();
  service::SetDeviceIdentity("");
#endif
#ifdef PLENX_WITH_db
  db::ResetForTest();
#endif
#ifdef PLENX_WITH_crypto
  crypto::ResetMasterProtectorForTest();
#endif
#ifdef PLENX_WITH_user
  user::SetInstance(nullptr);
#endif
  utils::GlobalWatcher().ResetForTest();
  utils::ResetDeviceStatusForTest();
  utils::ResetConfigCacheForTest();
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
