#pragma once
// What the Windows service entry shares with the notify calls: the status
// the service control manager was last told. Windows only.
#include <windows.h>

namespace service::scm {

// Tells the service control manager `state` when the process runs under it;
// nothing otherwise. `waitHint` bounds a pending state.
void Report(DWORD state, DWORD waitHint = 0, DWORD exitCode = NO_ERROR);

}  // namespace service::scm
