// The registry of process-wide resets. Each module with process-wide
// objects registers its own (testing/process_state.cpp), so a binary resets
// what it links and links only what it tests.
#include <algorithm>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "logger/logger.h"
#include "test_support/test_support.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"

namespace testsupport {

namespace {
struct Reset {
  int rank;
  const char* name;
  std::function<void()> fn;
};
// Filled by static initialisers of other translation units: built on first use.
std::vector<Reset>& Resets() {
  static std::vector<Reset> resets;
  return resets;
}
}  // namespace

bool RegisterReset(int rank, const char* name, std::function<void()> reset) {
  auto& all = Resets();
  // Stable by rank, so one rank keeps the order of registration.
  const auto at = std::upper_bound(all.begin(), all.end(), rank, [](int r, const Reset& e) { return r < e.rank; });
  all.insert(at, Reset{rank, name, std::move(reset)});
  return true;
}

void ResetProcessState() {
  // First: a test's settable clock may be gone already (a fixture member
  // dies before this base's destructor runs), and the resets below log.
  core::SetClockForTest(nullptr);
  for (const auto& r : Resets()) r.fn();
  utils::GlobalWatcher().ResetForTest();
  utils::ResetDeviceStatusForTest();
  utils::ResetConfigCacheForTest();
  logger::ResetForTest();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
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
