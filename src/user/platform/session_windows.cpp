// Sign-outs on Windows: every terminal-services session of the local
// account is logged off, through Api() (account_api_windows.h).
#include <memory>
#include <vector>

#include "core/account_name.h"
#include "core/win32.h"
#include "user/platform/account_api_windows.h"
#include "user/platform/internal.h"
#include "user/platform/platform.h"

namespace user::platform {
namespace {

// One text of a session (WTSUserName, WTSDomainName); empty when the
// session has no user.
core::Result<std::string> sessionText(DWORD session, WTS_INFO_CLASS what) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!Api().WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buf, &bytes)) {
    return core::Fail(core::WinError("WTSQuerySessionInformationW", std::to_string(session), Api().GetLastError()));
  }
  std::unique_ptr<wchar_t, void (*)(wchar_t*)> owned(buf, [](wchar_t* p) {
    if (p) Api().WTSFreeMemory(p);
  });
  // `bytes` counts the terminating zero; the text ends at the first zero.
  const size_t units = bytes / sizeof(wchar_t);
  if (!buf || units == 0) return std::string();
  size_t n = 0;
  while (n < units && buf[n]) ++n;
  return core::Narrow(std::wstring_view(buf, n));
}

// The sessions of the local account `username`: the user's name as Windows
// matches it, and the domain this computer's, so that a domain or Microsoft
// account of the same name is left alone.
core::Result<std::vector<DWORD>> localUserSessions(const std::string& username) {
  auto computer = hostName();
  if (!computer) return core::Fail(computer.error());
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!Api().WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    return core::Fail(core::WinError("WTSEnumerateSessionsW", "", Api().GetLastError()));
  }
  std::unique_ptr<WTS_SESSION_INFOW, void (*)(WTS_SESSION_INFOW*)> owned(sessions, [](WTS_SESSION_INFOW* p) {
    if (p) Api().WTSFreeMemory(p);
  });
  std::vector<DWORD> found;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD id = sessions[i].SessionId;
    auto name = sessionText(id, WTSUserName);
    if (!name) return core::Fail(name.error());
    if (name->empty() || !core::SameAccountName(*name, username)) continue;
    auto domain = sessionText(id, WTSDomainName);
    if (!domain) return core::Fail(domain.error());
    if (!core::SameAccountName(*domain, *computer)) continue;
    found.push_back(id);
  }
  return found;
}

}  // namespace

// A failed log-off does not spare the user's other sessions; the first
// failure is returned.
core::Status signOut(const std::string& username) {
  auto sessions = localUserSessions(username);
  if (!sessions) return core::Fail(sessions.error());
  core::Status result = core::Ok();
  for (DWORD id : *sessions) {
    LOG_INFO(Log(), "Logout: do system logout");
    if (!Api().WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, id, FALSE) && result) {
      result = core::Fail(core::Errorf("Logout user failed ({})",
                                       core::WinError("WTSLogoffSession", std::to_string(id), Api().GetLastError())));
    }
  }
  return result;
}

}  // namespace user::platform
