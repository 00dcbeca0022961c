/*
 * Derives a user's enabled state from the status word; an empty status counts as enabled.
 */
#include "user/context/context.h"

namespace user::context {

bool UserCtx::IsEnabled() const { return UserStatus != "Disabled"; }

}  // namespace user::context
