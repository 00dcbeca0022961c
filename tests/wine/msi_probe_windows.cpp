// What the installer test asks of Wine, in one small program:
//   run PROGRAM ARGS...     runs it, waits, prints "exit N" with the whole
//                           exit code (the wine64 launcher keeps 8 bits)
//   service NAME            prints the service's state, accepted controls,
//                           start type, account and display name, or "absent"
//   wait NAME STATE SECONDS waits for the state (4 running, 1 stopped)
//   product UPGRADECODE     prints the installed version of each related product
//   create NAME PROGRAM     installs PROGRAM as an own-process service; start
//   NAME and delete NAME    start it and remove it
//   hold                    waits until killed: a service dies with the last
//                           ordinary Wine process
#include <windows.h>
#include <msi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "auto_update/auto_update_internal.h"

namespace {

int run(int argc, wchar_t** argv) {
  std::wstring cmd;
  for (int i = 2; i < argc; ++i) cmd += (i > 2 ? L" " : L"") + auto_update::quoteArgument(argv[i]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("start failed %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("exit %lu\n", code);
  return 0;
}

struct Sc {
  SC_HANDLE h;
  explicit Sc(SC_HANDLE v) : h(v) {}
  ~Sc() {
    if (h) CloseServiceHandle(h);
  }
};

int service(const wchar_t* name) {
  Sc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  Sc svc(manager.h ? OpenServiceW(manager.h, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG) : nullptr);
  if (!svc.h) {
    std::printf(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "absent\n" : "error %lu\n", GetLastError());
    return 0;
  }
  SERVICE_STATUS st{};
  QueryServiceStatus(svc.h, &st);
  DWORD need = 0;
  QueryServiceConfigW(svc.h, nullptr, 0, &need);
  std::string buf(need, '\0');
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc.h, cfg, need, &need)) {
    std::printf("error %lu\n", GetLastError());
    return 0;
  }
  std::printf("state %lu controls %lu exit %lu specific %lu start %lu account %ls display %ls\n", st.dwCurrentState,
              st.dwControlsAccepted, st.dwWin32ExitCode, st.dwServiceSpecificExitCode, cfg->dwStartType,
              cfg->lpServiceStartName ? cfg->lpServiceStartName : L"", cfg->lpDisplayName);
  return 0;
}

int waitFor(const wchar_t* name, DWORD state, DWORD seconds) {
  Sc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  Sc svc(manager.h ? OpenServiceW(manager.h, name, SERVICE_QUERY_STATUS) : nullptr);
  const ULONGLONG until = GetTickCount64() + seconds * 1000ull;
  SERVICE_STATUS st{};
  // The manager has no wait for a state: its status is looked at often.
  while (svc.h && QueryServiceStatus(svc.h, &st)) {
    if (st.dwCurrentState == state) return 0;
    if (GetTickCount64() > until) break;
    Sleep(50);
  }
  std::printf("state %lu, not %lu\n", st.dwCurrentState, state);
  return 1;
}

int product(const wchar_t* upgradeCode) {
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(upgradeCode, 0, i, code) == ERROR_SUCCESS; ++i) {
    wchar_t version[64];
    DWORD n = 64;
    if (MsiGetProductInfoW(code, INSTALLPROPERTY_VERSIONSTRING, version, &n) != ERROR_SUCCESS) version[0] = 0;
    std::printf("%ls\n", version);
  }
  return 0;
}

int manage(const std::wstring& what, const wchar_t* name, const wchar_t* program) {
  Sc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager.h) return 1;
  if (what == L"create") {
    const std::wstring cmd = std::wstring(L"\"") + program + L"\"";
    Sc svc(CreateServiceW(manager.h, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc.h) std::printf("create failed %lu\n", GetLastError());
    return svc.h ? 0 : 1;
  }
  Sc svc(OpenServiceW(manager.h, name, SERVICE_ALL_ACCESS));
  const bool ok = svc.h && (what == L"start" ? StartServiceW(svc.h, 0, nullptr) : DeleteService(svc.h));
  if (!ok) std::printf("%ls failed %lu\n", what.c_str(), GetLastError());
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"run" && argc > 2) return run(argc, argv);
  if (what == L"service" && argc == 3) return service(argv[2]);
  if (what == L"wait" && argc == 5)
    return waitFor(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)),
                   static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
  if (what == L"product" && argc == 3) return product(argv[2]);
  if (what == L"create" && argc == 4) return manage(what, argv[2], argv[3]);
  if ((what == L"start" || what == L"delete") && argc == 3) return manage(what, argv[2], nullptr);
  if (what == L"hold") {
    std::printf("holding\n");
    std::fflush(stdout);
    Sleep(INFINITE);
  }
  std::fprintf(stderr, "usage: run PROGRAM ARGS... | service NAME | wait NAME STATE SECONDS | product CODE | create NAME PROGRAM | "
               "start NAME | delete NAME | hold\n");
  return 2;
}
