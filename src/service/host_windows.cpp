// The Windows service entry. Under the service control manager, Run hands
// its thread to the dispatcher, and the service's own thread starts the
// agent, waits for a stop or shutdown control and stops it; started from a
// console, a console control event (Ctrl+C, closing the window, log-off,
// shut-down) stops it as SIGTERM does on Linux.
#include <mutex>

#include "core/win32.h"
#include "service/host_windows.h"
#include "service/service.h"
#include "service/service_internal.h"

namespace service {
namespace {

// The bound a pending state promises the manager.
constexpr DWORD kStopHint = 5000;
constexpr DWORD kStartHint = 30000;

std::mutex statusMu;
SERVICE_STATUS_HANDLE statusHandle = nullptr;  // guarded by statusMu
SERVICE_STATUS status{};                       // guarded by statusMu

// Set once per process by Run; raised by a stop control or console event.
HANDLE stopEvent = nullptr;
// Raised when the stop has finished: a console close waits for it.
HANDLE stoppedEvent = nullptr;
std::wstring serviceName;
std::function<core::Status()> runService;
core::Status result;

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      scm::Report(SERVICE_STOP_PENDING, kStopHint);
      ::SetEvent(stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  {
    std::lock_guard l(statusMu);
    statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName.c_str(), control, nullptr);
    if (statusHandle == nullptr) {
      result = core::Fail(core::LastWinError("RegisterServiceCtrlHandlerEx", core::Narrow(serviceName)));
      return;
    }
  }
  scm::Report(SERVICE_START_PENDING, kStartHint);
  result = runService();
  scm::Report(SERVICE_STOPPED, 0, result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

BOOL WINAPI consoleControl(DWORD event) {
  ::SetEvent(stopEvent);
  // The process ends when this returns for a close, log-off or shut-down:
  // the stop gets its bound first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(stoppedEvent, kStopHint + 1000);
  return TRUE;
}

}  // namespace

void scm::Report(DWORD state, DWORD waitHint, DWORD exitCode) {
  std::lock_guard l(statusMu);
  if (statusHandle == nullptr) return;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  status.dwWaitHint = waitHint;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
  (void)::SetServiceStatus(statusHandle, &status);
}

core::Status Service::Run() {
  if (stopEvent != nullptr) return core::Fail("the service entry runs once per process");
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stoppedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr || stoppedEvent == nullptr) return core::Fail(core::LastWinError("CreateEvent", config_.Name));
  serviceName = core::Widen(config_.Name);
  runService = [this]() -> core::Status {
    onFailedStart([] { ::SetEvent(stopEvent); });
    if (auto s = Start(); !s) {
      ::SetEvent(stoppedEvent);
      return s;
    }
    ::WaitForSingleObject(stopEvent, INFINITE);
    auto stopped = Stop();
    releaseRunner();
    ::SetEvent(stoppedEvent);
    if (auto failed = StartFailure(); !failed) return failed;
    return stopped;
  };
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) return result;
  if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
    return core::Fail(core::LastWinError("StartServiceCtrlDispatcher", config_.Name));
  // Not started by the manager: a console process.
  if (!::SetConsoleCtrlHandler(consoleControl, TRUE))
    return core::Fail(core::LastWinError("SetConsoleCtrlHandler", config_.Name));
  return runService();
}

}  // namespace service
