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

// On the sync thread's tick: once SQLite called a store damaged, every open
// store is checked and a damaged one replaced (repair.cpp); a replaced
// verifier or random-key store sets `fullSyncDue`, and the full remote
// synchronisation that refills it runs once the device is connected and
// approved.
void RepairDamagedStores(bool& fullSyncDue);

// Test-only: forget the last status sent.
void ResetLastSystemStatusForTest();

}  // namespace service
