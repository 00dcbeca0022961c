// Sign-outs on Windows: the account's first terminal-services session is
// logged off, through Api() (account_api_windows.h).
#include <memory>
#include <optional>

#include "core/win32.h"
#include "user/platform/account_api_windows.h"
#include "user/platform/internal.h"
#include "user/platform/platform.h"

namespace user::platform {
namespace {

core::Result<std::string> getUsername(DWORD session) {
  LPSTR buf = nullptr;
  DWORD bytes = 0;
  if (!Api().WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buf, &bytes)) {
    return core::Fail(core::WinError("WTSQuerySessionInformationA", std::to_string(session), Api().GetLastError()));
  }
  std::unique_ptr<char, void (*)(char*)> owned(buf, [](char* p) {
    if (p) Api().WTSFreeMemory(p);
  });
  if (!buf || bytes == 0) return std::string();
  size_t n = 0;
  while (n < bytes && buf[n]) ++n;
  return std::string(buf, n);
}

// The first session whose user is `username`, if any.
core::Result<std::optional<DWORD>> findLoginUserSessionId(const std::string& username) {
  PWTS_SESSION_INFOA sessions = nullptr;
  DWORD count = 0;
  if (!Api().WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    return core::Fail(core::WinError("WTSEnumerateSessionsA", "", Api().GetLastError()));
  }
  std::unique_ptr<WTS_SESSION_INFOA, void (*)(WTS_SESSION_INFOA*)> owned(sessions, [](WTS_SESSION_INFOA* p) {
    if (p) Api().WTSFreeMemory(p);
  });
  for (DWORD i = 0; i < count; ++i) {
    auto name = getUsername(sessions[i].SessionId);
    if (!name) return core::Fail(name.error());
    if (Default().SameUsername(*name, username)) return std::optional<DWORD>(sessions[i].SessionId);
  }
  return std::optional<DWORD>{};
}

}  // namespace

core::Status signOut(const std::string& username) {
  auto session = findLoginUserSessionId(username);
  if (!session) return core::Fail(session.error());
  if (!*session) return core::Ok();  // no session: nothing to end
  LOG_INFO(Log(), "Logout: do system logout");
  if (!Api().WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, **session, FALSE)) {
    return core::Fail(core::Errorf("Logout user failed ({})",
                                   core::WinError("WTSLogoffSession", "", Api().GetLastError())));
  }
  return core::Ok();
}

}  // namespace user::platform
