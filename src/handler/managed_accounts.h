#pragma once
// The list of local accounts the directory manages, for the PAM module: the
// data folder's "managed_accounts", one exact local account name per line,
// each ended by a line feed, mode 0644 (names are public in passwd). A local
// account is on it when a stored record names it (ASCII letter case at most,
// as the sign-in compares) and it is an ordinary account other than the
// reserved ones. The module sends every account not on it to the next
// module at once, so a missing entry would keep a directory user from the
// directory: when in doubt a name stays on it.
//
// Every call takes the caller's AccountSideMutex() (handler/user_internal.h).
// The list is rewritten whole (temporary file, fsync, rename) and only when
// its content changed; a failed write is logged and tried again at the next
// Publish.
#include <string>
#include <vector>

#include "user/context/context.h"

namespace handler::managed {

// A store row of `userID` now names `username`.
void Noted(const std::string& userID, const std::string& username);
// The rows of `userID` are gone.
void Dropped(const std::string& userID);
// The stores hold exactly `stored` (a full synchronisation read them).
void Rebase(const std::vector<user::context::UserCtx>& stored);
// Writes the list if it differs from the one last written. Before the rows
// are known (no Rebase yet) they are read from the verifier store; while
// that fails the file is left as it is.
void Publish();
// The device left the directory: the list names nobody from now on.
void Clear();

// Test-only: forgets the rows and the last written content.
void ResetForTest();

}  // namespace handler::managed
