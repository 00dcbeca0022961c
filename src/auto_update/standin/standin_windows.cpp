// Stands in for msiexec in the tests: writes a verbose log as Windows
// Installer does (the arguments it got, whether a handle the test made
// inheritable reached it, then its status line) and exits with the status
// PLENX_STANDIN_STATUS names ("none": no status line). PLENX_STANDIN_WAIT
// names an event it waits for first; PLENX_STANDIN_UTF16=1 writes UTF-16;
// PLENX_STANDIN_EXIT, when set, is the exit code whatever the log says
// (Wine's installer logs no status line but exits with it).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[512];
  const DWORD n = GetEnvironmentVariableW(name, buf, 512);
  return n > 0 && n < 512 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring log;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::wstring(argv[i]) == L"/l*v") log = argv[i + 1];
  if (const std::wstring wait = env(L"PLENX_STANDIN_WAIT"); !wait.empty()) {
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, wait.c_str());
    if (e) WaitForSingleObject(e, 30000);
  }
  std::wstring text = L"=== Verbose logging started ===\r\n";
  for (int i = 0; i < argc; ++i) text += L"arg " + std::wstring(argv[i]) + L"\r\n";
  // A handle value the agent's process had inheritable: reachable here only
  // if handles were inherited.
  if (const std::wstring h = env(L"PLENX_STANDIN_HANDLE"); !h.empty()) {
    DWORD flags = 0;
    const bool got = GetHandleInformation(reinterpret_cast<HANDLE>(std::wcstoull(h.c_str(), nullptr, 10)), &flags);
    text += got ? L"inherited yes\r\n" : L"inherited no\r\n";
  }
  const std::wstring status = env(L"PLENX_STANDIN_STATUS");
  int code = 0;
  if (status != L"none") {
    code = status.empty() ? 0 : std::wcstol(status.c_str(), nullptr, 10);
    text += L"MSI (s) (A4:B8) [12:00:00:000]: MainEngineThread is returning " + std::to_wstring(code) + L"\r\n";
  }
  text += L"=== Logging stopped ===\r\n";
  HANDLE f = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 97;
  DWORD wrote = 0;
  if (env(L"PLENX_STANDIN_UTF16") == L"1") {
    const std::wstring bom = L"\xFEFF" + text;
    WriteFile(f, bom.data(), static_cast<DWORD>(bom.size() * 2), &wrote, nullptr);
  } else {
    std::string narrow(text.begin(), text.end());
    WriteFile(f, narrow.data(), static_cast<DWORD>(narrow.size()), &wrote, nullptr);
  }
  CloseHandle(f);
  LocalFree(argv);
  if (const std::wstring exit = env(L"PLENX_STANDIN_EXIT"); !exit.empty()) code = std::wcstol(exit.c_str(), nullptr, 10);
  return code;
}
