#pragma once
// Plays the sign-in component's one write for demos and tests: the device
// random key, sealed with the master key, in random.db's `random` table.
#include <string>

#include "core/error.h"

namespace provision {

// `masterKeyB64`: the device's master key (16, 24 or 32 bytes) in base64.
core::Status SeedRandomKey(const std::string& masterKeyB64);

}  // namespace provision
