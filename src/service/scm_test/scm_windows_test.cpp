// The service entry under the service control manager: installed, started,
// stopped and removed as Windows does it, with the stand-in core behind it.
// The same binary is the service when called with --service.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/win32.h"
#include "service/service.h"
#include "stand_in.h"
#include "test_support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Closes its handle at scope end. In the fixture this also completes the removal, since a service
// marked by DeleteService goes away only once it has stopped and its open handles are closed.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// The manager offers no wait for a state that every Wine version keeps:
// its status is looked at every few milliseconds up to a bound.
bool waitForState(SC_HANDLE svc, DWORD state, std::chrono::milliseconds bound, SERVICE_STATUS& st) {
  bool queried = true;
  const bool reached = testsupport::Eventually(
      [&] { return !(queried = ::QueryServiceStatus(svc, &st)) || st.dwCurrentState == state; }, bound, 20ms);
  return reached && queried;
}

std::wstring selfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

struct ScmTest : ::testing::Test {
  testsupport::TempDir dir;
  // The process id and test name keep concurrent runs and the tests of one run from sharing a
  // service entry.
  std::wstring name = L"plenx-scm-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      core::Widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScHandle manager, svc;

  void SetUp() override {
    manager.h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager.h, nullptr) << core::LastWinError("OpenSCManager", "").Message();
    // Yields the four arguments main checks for; the quotes keep a path with spaces in one piece.
    const std::wstring cmd = L"\"" + selfPath() + L"\" --service " + name + L" \"" + dir.Path().wstring() + L"\"";
    svc.h = ::CreateServiceW(manager.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(svc.h, nullptr) << core::LastWinError("CreateService", "").Message();
  }
  void TearDown() override {
    // Runs even after a failed SetUp, when there may be no service to remove.
    if (svc.h == nullptr) return;
    SERVICE_STATUS st{};
    // A test that ended early on an ASSERT can leave the service running, and its process would
    // then hold up the removal.
    if (::QueryServiceStatus(svc.h, &st) && st.dwCurrentState != SERVICE_STOPPED) {
      ::ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
      waitForState(svc.h, SERVICE_STOPPED, 10s, st);
    }
    ::DeleteService(svc.h);
  }
  bool marked(const char* what) { return fs::exists(dir.Path() / what); }
};

TEST_F(ScmTest, StartsRunsAndStopsWithinTheBound) {
  ASSERT_TRUE(::StartServiceW(svc.h, 0, nullptr)) << core::LastWinError("StartService", "").Message();
  SERVICE_STATUS st{};
  ASSERT_TRUE(waitForState(svc.h, SERVICE_RUNNING, 30s, st)) << "state " << st.dwCurrentState;
  EXPECT_TRUE(marked("started"));
  EXPECT_FALSE(marked("stopped"));
  // Masked, so further accepted controls do not fail the test.
  EXPECT_EQ(st.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
            DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  // Taken before the control is sent, so the call's own time counts. The wait below allows 10 s,
  // more than the 5 s limit, so a slightly slow stop fails on the limit and not as a missing
  // state.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(::ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << core::LastWinError("ControlService", "").Message();
  ASSERT_TRUE(waitForState(svc.h, SERVICE_STOPPED, 10s, st)) << "state " << st.dwCurrentState;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(NO_ERROR));
  EXPECT_TRUE(marked("stopped"));
  EXPECT_TRUE(marked("released"));
}

TEST_F(ScmTest, FailedStartIsReportedAsTheServiceStopping) {
  std::ofstream(dir.Path() / "fail-start") << "1";
  ASSERT_TRUE(::StartServiceW(svc.h, 0, nullptr)) << core::LastWinError("StartService", "").Message();
  SERVICE_STATUS st{};
  ASSERT_TRUE(waitForState(svc.h, SERVICE_STOPPED, 30s, st)) << "state " << st.dwCurrentState;
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  EXPECT_FALSE(marked("started"));
}

// A main routine that stops the start stops the service with a failure
// code, instead of leaving it start-pending with stop refused.
TEST_F(ScmTest, MainRoutineStoppingTheStartStopsTheService) {
  std::ofstream(dir.Path() / "fail-run") << "1";
  ASSERT_TRUE(::StartServiceW(svc.h, 0, nullptr)) << core::LastWinError("StartService", "").Message();
  SERVICE_STATUS st{};
  ASSERT_TRUE(waitForState(svc.h, SERVICE_STOPPED, 10s, st)) << "state " << st.dwCurrentState;
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  EXPECT_TRUE(marked("started"));
  EXPECT_TRUE(marked("stopped"));
}

}  // namespace

int main(int argc, char** argv) {
  // Decided before GoogleTest is initialised: the process launched by the manager must become the
  // service and not run the tests again.
  if (argc == 4 && std::strcmp(argv[1], "--service") == 0) {
    // Set before Run, since the markers and the fail-start check build their paths from it.
    service::stand_in::SetFolder(argv[3]);
    auto svc = service::Service::New({argv[2], argv[2], argv[2]});
    if (!svc) return 1;
    return (*svc)->Run() ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
