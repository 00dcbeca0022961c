#pragma once
// System reports and the sync thread.
#include <stop_token>

#include "core/error.h"
#include "protocol/protocol.h"

namespace service {

core::Status reportSystemInfo();
core::Status reportSystemStatus();
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& curr);
// A period configuration value in seconds: `fallback` when missing, not a
// decimal integer, or below 5.
int64_t readPeriod(const std::string& key, int64_t fallback);

void startSyncThread(std::stop_token abortCtx);

// Test-only: forget the last status sent.
void ResetLastSystemStatusForTest();

}  // namespace service
