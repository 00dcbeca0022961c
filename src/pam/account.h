#pragma once
// Which local accounts the directory may sign in: the module asks this
// before it connects, so that root and system accounts always go to the
// next module of the stack (pam_unix) and never wait for the agent.
#include <string_view>

namespace pam {

// Whether `user` is exactly the name of an account (getpwnam) whose uid is
// in UID_MIN..UID_MAX of login.defs and not 0, other than the agent's
// service account (in any ASCII letter case). login.defs is read under
// $PLENX_ACCOUNTS_ROOT when the process may trust its environment
// (secure_getenv), else under /.
bool DirectoryMayManage(std::string_view user);

}  // namespace pam
