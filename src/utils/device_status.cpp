/*
 * Holds one status word in memory and mirrors it in a file in the data folder, with a single mutex
 * held across both. ReloadDeviceStatus carries the file into memory; SetDeviceStatus writes the
 * file first and memory second. GetDeviceStatus reads memory only, so it returns "init" until one
 * of the other two has succeeded.
 */
#include "utils/device_status.h"

#include <mutex>

#include "utils/utils.h"
#include "utils/utils_internal.h"

namespace utils {
namespace {

struct DeviceStatusState {
  std::mutex deviceStatusLock;  // guards deviceStatus and the file
  std::string deviceStatus = kStatusInit;
};

DeviceStatusState& State() {
  static DeviceStatusState s;
  return s;
}

}  // namespace

std::string GetDeviceStatus() {
  auto& s = State();
  std::lock_guard g(s.deviceStatusLock);
  return s.deviceStatus;
}

core::Status ReloadDeviceStatus() {
  auto& s = State();
  std::lock_guard g(s.deviceStatusLock);
  LOG_INFO(Log(), "ReloadDeviceStatus");
  auto path = GetDataFolder("device_status");
  if (!path) return core::Fail(path.error());
  auto content = ReadFileToBytes(*path);
  if (!content) return core::Fail(content.error());
  // Reached only after a complete read, so a failed reload keeps the old word. The bytes are taken
  // untrimmed.
  s.deviceStatus = *content;
  LOG_INFO(Log(), "ReloadDeviceStatus success, deviceStatus = {}", s.deviceStatus);
  return core::Ok();
}

core::Status SetDeviceStatus(const std::string& status) {
  auto& s = State();
  std::lock_guard g(s.deviceStatusLock);
  LOG_INFO(Log(), "SetDeviceStatus {}", status);
  auto path = GetDataFolder("device_status");
  if (!path) return core::Fail(path.error());
  // Returning here leaves memory unchanged, so it never holds a word that failed to reach the
  // file.
  if (auto st = WriteFile(*path, status, kWriteFlags, 0644); !st) return st;
  s.deviceStatus = status;
  if (auto st = SetFilePermForCredProvider(*path, 0600); !st) {
    LOG_ERROR(Log(), "Failed to change device_status to proper permission");
  }
  return core::Ok();
}

bool IsTerminalStatus(const std::string& status) {
  return status == kStatusRemoved || status == kStatusSignatureChanged ||
         status == kStatusUuidDuplicated;
}

void ResetDeviceStatusForTest() {
  // The file stays, which lets a test imitate a restart.
  auto& s = State();
  std::lock_guard g(s.deviceStatusLock);
  s.deviceStatus = kStatusInit;
}

}  // namespace utils
