#pragma once
// The device status word: held in memory, persisted in `device_status`.
// One lock serialises readers, writers and the file.
#include <string>

#include "core/error.h"

namespace utils {

inline constexpr const char* kStatusInit = "init";
inline constexpr const char* kStatusNewlyInstalled = "newly_installed";
inline constexpr const char* kStatusRebootNeeded = "reboot_needed";
inline constexpr const char* kStatusStaged = "staged";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusUpdated = "updated";
inline constexpr const char* kStatusNonUpdated = "non-updated";
inline constexpr const char* kStatusConsoleRemoved = "console-removed";
inline constexpr const char* kStatusRemoved = "removed";
inline constexpr const char* kStatusSignatureChanged = "device_signature_changed";
inline constexpr const char* kStatusUuidDuplicated = "device_uuid_duplicated";

std::string GetDeviceStatus();
core::Status ReloadDeviceStatus();
core::Status SetDeviceStatus(const std::string& status);
// "removed", "device_signature_changed" or "device_uuid_duplicated".
bool IsTerminalStatus(const std::string& status);

// Test-only: back to "init" in memory.
void ResetDeviceStatusForTest();

}  // namespace utils
