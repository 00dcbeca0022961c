#pragma once
// logind over the system bus, through the system's bus library loaded on
// first use: the agent maps it only when it signs a user out.
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace user::platform::logind {

// The id of a logind session of the user (compared by core::SameAccountName) and its
// uid; nullopt when the user has none.
struct UserSession {
  std::string id;
  uid_t uid = 0;
};
core::Result<std::optional<UserSession>> FindSession(const std::string& username);

// Ends every session and process of the account.
core::Status TerminateUser(uid_t uid);

}  // namespace user::platform::logind
