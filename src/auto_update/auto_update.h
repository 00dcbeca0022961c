#pragma once
// Agent upgrade: when the cloud service offers another build, find or
// download its package into the data folder's "installers", check its MD5
// against the offer and start the package installer on it without waiting.
//
// Runs on the conversation's handle worker; a download blocks it until the
// transfer ends, stalls (below 1 KB/s for a whole minute) or `stop` is
// cancelled. A file whose checksum does not match the offer is never run.
#include <stop_token>

#include "core/error.h"
#include "protocol/protocol.h"

namespace auto_update {

// Success when the offer is this build (nothing done) or once the installer
// has been started; otherwise the failing step's error.
core::Status Update(const protocol::DeviceUpgrade& message, std::stop_token stop = {});

}  // namespace auto_update
