// Starting the Windows Installer detached from the agent: no inherited
// handles, a process group of its own and, where the service's job allows
// it, outside that job, so stopping the service for the upgrade does not
// end the installer. Its verbose log beside the result file, and a note of
// which process runs it, are what the next start reads.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "auto_update/auto_update_internal.h"
#include "core/win32.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

constexpr char kRunSuffix[] = ".run";
constexpr char kLogSuffix[] = ".log";
constexpr size_t kTailLines = 20;
// Windows Installer's verbose log names the status it ends with so.
constexpr std::string_view kStatusLine = "MainEngineThread is returning ";

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

// A name without a folder is looked up in the system folder only, never in
// the current or the agent's folder.
std::wstring resolveProgram(const std::string& name) {
  std::wstring w = core::Widen(name);
  if (w.find_first_of(L"\\/:") != std::wstring::npos) return w;
  if (!w.ends_with(L".exe")) w += L".exe";
  return systemFolder() + L"\\" + w;
}

uint64_t creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

void removeFile(const std::string& path) { DeleteFileW(core::Widen(path).c_str()); }

// Waits for `process` to end or for `stop`; true when it ended.
bool waitForEnd(HANDLE process, std::stop_token stop) {
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopped) return false;
  DWORD woke = WAIT_FAILED;
  {
    std::stop_callback onStop(stop, [stopped] { SetEvent(stopped); });
    const HANDLE both[2] = {process, stopped};
    woke = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  }
  CloseHandle(stopped);
  return woke == WAIT_OBJECT_0;
}

// The log as UTF-8: Windows Installer writes it in UTF-16 with a byte-order
// mark, or in the system's code page.
std::string logText(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::wstring w((bytes.size() - 2) / 2, L'\0');
    std::memcpy(w.data(), bytes.data() + 2, w.size() * 2);
    return core::Narrow(w);
  }
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return core::Narrow(w);
}

// The status of the log's last status line (-1 without one) and its last lines.
void readLog(const std::string& text, InstallResult& r) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (const size_t at = line.find(kStatusLine); at != std::string::npos) {
      const std::string_view digits = std::string_view(line).substr(at + kStatusLine.size());
      int64_t n = -1;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end != digits.data()) r.status = n;
    }
    if (!line.empty()) lines.push_back(std::move(line));
  }
  const size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (size_t i = from; i < lines.size(); ++i) r.output += (i > from ? "\n" : "") + lines[i];
}

}  // namespace

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Those before the closing quote are doubled too.
  out.append(2 * slashes, L'\\');
  out += L'"';
  return out;
}

std::string defaultSigningKey() {
  // Installed beside the agent's program.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "upgrade-signing-key.pem";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return core::Narrow(std::filesystem::path(buf).parent_path().wstring() + L"\\upgrade-signing-key.pem");
}

// SYSTEM writes, the Administrators read; nothing handed down from the data
// folder, nothing for anybody else.
constexpr const wchar_t* kInstallersList = L"D:P(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BA)";

void makeInstallersFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kInstallersList, SDDL_REVISION_1, &sd, nullptr)) return;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring wide = core::Widen(path);
  if (!CreateDirectoryW(wide.c_str(), &sa) && GetLastError() == ERROR_ALREADY_EXISTS) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring name = wide;
    SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr);
  }
  LocalFree(sd);
}

namespace {
// The installer this process started last, while nobody waited for it.
std::mutex runMu;
HANDLE running = nullptr;  // guarded by runMu
std::string runningNote;   // guarded by runMu

std::mutex heldMu;
std::map<std::string, HANDLE> held;  // guarded by heldMu
}  // namespace

core::Status holdPackage(const std::string& path) {
  // Read access shared with readers only: the checks and msiexec read it,
  // nobody may write, rename or delete it meanwhile.
  HANDLE h = CreateFileW(core::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(core::LastWinError("open the package exclusively", path));
  std::lock_guard lock(heldMu);
  if (auto [it, added] = held.emplace(path, h); !added) CloseHandle(h);
  return {};
}

void releasePackage(const std::string& path) {
  std::lock_guard lock(heldMu);
  if (auto it = held.find(path); it != held.end()) {
    CloseHandle(it->second);
    held.erase(it);
  }
}

// Success, success with a restart still needed (3010), success with the
// restart begun (1641).
bool installSucceeded(int64_t status) { return status == 0 || status == 3010 || status == 1641; }

std::vector<std::string> defaultInstaller() { return {core::Narrow(systemFolder() + L"\\msiexec.exe")}; }

core::Status RunInstaller(const std::string& path, const std::vector<std::string>& installer,
                          const std::string& resultFile) {
  if (installer.empty()) return core::Fail("installer command is empty");
  const std::wstring program = resolveProgram(installer[0]);
  const DWORD attrs = GetFileAttributesW(program.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return core::Fail(core::WinError("start", core::Narrow(program),
                                     attrs == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_FILE_NOT_FOUND));
  const std::string log = resultFile + kLogSuffix;
  removeFile(log);
  std::vector<std::string> args(installer.begin() + 1, installer.end());
  args.insert(args.end(), {"/i", path, "/qn", "/norestart", "/l*v", log});
  std::wstring line = quoteArgument(program);
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return core::Fail(core::Errorf("argument with a NUL character: '{}'", a));
    line += L" " + quoteArgument(core::Widen(a));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Suspended until its note is written, so the next start never sees a
  // finished run without it.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  // A job that allows no breakaway refuses the flag: the installer then
  // stays in it (a service's job usually lets it go).
  if (!started && GetLastError() == ERROR_ACCESS_DENIED)
    started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  if (!started) return core::Fail(core::LastWinError("start", core::Narrow(program)));
  const std::string note = fmt::format("pid {}\ncreated {}\npackage {}\n", pi.dwProcessId, creationTime(pi.hProcess), path);
  auto written = utils::WriteFile(resultFile + kRunSuffix, note);
  if (!written) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return core::Fail(written.error());
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  // Kept: its exit code outlives it only while a handle is open.
  std::lock_guard lock(runMu);
  if (running) CloseHandle(running);
  running = pi.hProcess;
  runningNote = resultFile + kRunSuffix;
  return {};
}

bool awaitInstaller(std::stop_token stop) {
  HANDLE p = nullptr;
  std::string note;
  {
    std::lock_guard lock(runMu);
    p = std::exchange(running, nullptr);
    note = runningNote;
  }
  if (!p) return false;
  DWORD code = 0;
  const bool ended = waitForEnd(p, stop) && GetExitCodeProcess(p, &code);
  CloseHandle(p);
  if (!ended) return false;
  // Noted with the run: the log may name no status (Wine's names none).
  auto text = utils::ReadFileToBytes(note);
  if (!text || !utils::WriteFile(note, *text + fmt::format("exit {}\n", code))) return false;
  return true;
}

std::optional<core::Result<InstallResult>> takeResult(const std::string& resultFile, std::stop_token stop) {
  const std::string runFile = resultFile + kRunSuffix;
  const std::string logFile = resultFile + kLogSuffix;
  auto note = utils::ReadFileToBytes(runFile);
  if (!note) return std::nullopt;
  InstallResult r;
  DWORD pid = 0;
  uint64_t created = 0;
  std::optional<DWORD> exitCode;  // the agent that started it saw it end
  std::istringstream in(*note);
  for (std::string key; in >> key;) {
    if (key == "pid") in >> pid;
    else if (key == "created") in >> created;
    else if (key == "exit") {
      DWORD code = 0;
      if (in >> code) exitCode = code;
    }
    else if (key == "package") {
      std::getline(in >> std::ws, r.package);
    }
  }
  // The installer starts the new agent before it ends: that start waits
  // for it and takes its exit code, which is the status on Windows and
  // under Wine alike (Wine's installer writes no status line). Only a run
  // that ended unseen is judged by its log.
  if (HANDLE p = exitCode ? nullptr : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid)) {
    if (creationTime(p) == created) {
      if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT)
        LOG_INFO(Log(), "waiting for the installer of '{}' (process {}) to end", r.package, pid);
      if (!waitForEnd(p, stop)) {
        // Stopped first: a later start reads it.
        CloseHandle(p);
        return std::nullopt;
      }
      DWORD code = 0;
      if (GetExitCodeProcess(p, &code)) exitCode = code;
    }
    CloseHandle(p);
  }
  auto bytes = utils::ReadFileToBytes(logFile);
  if (bytes) readLog(logText(*bytes), r);
  if (exitCode) r.status = *exitCode;
  removeFile(runFile);
  removeFile(logFile);
  return core::Result<InstallResult>(std::move(r));
}

}  // namespace auto_update
