#pragma once
// A scripted stand-in for the Windows account and session functions (Wine's
// own are stubs): a few accounts, their groups and sessions, every call
// written down with its arguments. Tests and the Wine test programs use it.
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "user/platform/account_api_windows.h"

namespace user::platform::fakes {

using Strings = std::vector<std::string>;

struct FakeUser {
  std::string name;
  DWORD flags = UF_NORMAL_ACCOUNT;
  std::string fullName;
  Strings groups;  // direct and indirect
  std::string sid = "S-1-5-21-100-200-300-1001";
};

// A terminal-services session; an empty domain is the fake's computer.
struct FakeSession {
  DWORD id = 0;
  std::string user;
  std::string domain;
};

struct FakeAccounts {
  std::vector<FakeUser> users;
  std::vector<FakeSession> sessions;
  std::string computer = "HOST";
  // The local names of the built-in groups, by SID (English by default).
  std::map<std::string, std::string> groupNames = {{"S-1-5-32-544", "Administrators"}, {"S-1-5-32-545", "Users"}};
  // Entries NetUserEnum hands out per call (0: all); more come with
  // ERROR_MORE_DATA and a resume handle, as Windows does with a small buffer.
  size_t enumPage = 0;
  // A call (as written to `calls`) that fails with this status or error.
  std::map<std::string, DWORD> failing;
  Strings calls;
  // Buffers handed out and not yet given back.
  std::map<void*, std::shared_ptr<void>> live;
  // Buffers given back that were never handed out.
  Strings badFrees;
  DWORD lastError = 0;
  // Called after every call, under the lock.
  std::function<void(const FakeAccounts&)> afterCall;
  // The agent calls from several threads.
  std::recursive_mutex mu;

  FakeUser* find(const std::string& name);
  // Whether a built-in group has the name (letter case ignored, as Windows).
  bool knownGroup(const std::string& name) const;
  // Records the call; its scripted status, if any.
  std::optional<DWORD> call(std::string text);
};

// Puts `fake`'s functions in place of the system's (nullptr puts the
// system's back).
void UseFakeAccounts(FakeAccounts* fake);

}  // namespace user::platform::fakes
