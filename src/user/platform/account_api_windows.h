#pragma once
// The Windows account and session functions UserPlatform calls, as a table:
// production binds the system's, tests put a scripted fake in their place
// (Wine's versions are stubs). Windows only, module-private.
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>

#include <string>

namespace user::platform {

struct AccountApi {
  decltype(&::NetUserAdd) NetUserAdd;
  decltype(&::NetUserDel) NetUserDel;
  decltype(&::NetUserEnum) NetUserEnum;
  decltype(&::NetUserGetInfo) NetUserGetInfo;
  decltype(&::NetUserSetInfo) NetUserSetInfo;
  decltype(&::NetUserGetLocalGroups) NetUserGetLocalGroups;
  decltype(&::NetLocalGroupAddMembers) NetLocalGroupAddMembers;
  decltype(&::NetLocalGroupDelMembers) NetLocalGroupDelMembers;
  decltype(&::NetApiBufferFree) NetApiBufferFree;
  decltype(&::WTSEnumerateSessionsW) WTSEnumerateSessionsW;
  decltype(&::WTSQuerySessionInformationW) WTSQuerySessionInformationW;
  decltype(&::WTSLogoffSession) WTSLogoffSession;
  decltype(&::WTSFreeMemory) WTSFreeMemory;
  decltype(&::GetComputerNameExW) GetComputerNameExW;
  decltype(&::GetLastError) GetLastError;
  // The local name of a well-known group (it differs between languages).
  decltype(&::LookupAccountSidW) LookupAccountSidW;
};

// A status of the network-management functions with its name and meaning,
// e.g. "2221 (NERR_UserNotFound: the user name could not be found)".
std::string NetStatusText(NET_API_STATUS st);

// The system's functions.
const AccountApi& SystemAccountApi();
// The table in use; tests replace it and put SystemAccountApi() back.
AccountApi& Api();

}  // namespace user::platform
