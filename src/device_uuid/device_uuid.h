#pragma once
// The device signature: BIOS identity, serial of the disk holding the
// system volume and the network hardware addresses. Collected at start, compared with the one
// stored in the data folder, then stored in its place.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace device_uuid {

struct DeviceSignature {
  std::string BiosUuid;                // lower case, or derived from the custom prefix
  std::vector<std::string> DiskUuids;  // one element: the system disk's serial
  std::vector<std::string> MacAddrs;   // interface order

  static constexpr auto JsonFields() {
    return std::make_tuple(core::json::F("bios_uuid", &DeviceSignature::BiosUuid),
                           core::json::F("disk_uuids", &DeviceSignature::DiskUuids),
                           core::json::F("mac_addrs", &DeviceSignature::MacAddrs));
  }
  bool operator==(const DeviceSignature&) const = default;
};

// "Wmi query Win32_ComputerSystemProduct return empty array" when the
// firmware and the machine id both give nothing.
core::Result<std::string> GetBiosUuid();
// The identity shown for `biosUuid` under a configured custom prefix: the
// 128-bit FNV-1 hash of prefix + "--" + biosUuid as a lower-case UUID text.
std::string DeriveIdentity(std::string_view prefix, std::string_view biosUuid);

#ifdef _WIN32
struct DiskExtent {
  uint32_t DiskNumber = 0;
  int64_t StartingOffset = 0;
  int64_t ExtentLength = 0;
};
// The disk extents of a volume path such as "\\?\C:".
core::Result<std::vector<DiskExtent>> GetVolumeDiskExtents(const std::string& path);
#else
// Whole disks (names as in /sys/class/block) beneath the file system at "/";
// an error when there is none.
core::Result<std::vector<std::string>> GetSystemVolumeDisks();
#endif
core::Result<std::string> GetSystemVolumeDiskUuid();
core::Result<std::vector<std::string>> GetDiskUuids();
// Lower-case "aa:bb:..." of every non-loopback interface with a non-zero
// hardware address, in interface-index order.
core::Result<std::vector<std::string>> GetMacAddrs();

// Fills `out` as far as it gets, so a caller keeps a partial signature.
core::Status CollectDeviceSignatureInto(DeviceSignature& out);
core::Result<DeviceSignature> CollectDeviceSignature();

// True when the device counts as changed: unchanged needs the same BIOS
// identity plus a common MAC address or system-disk serial.
bool CompareSignature(const DeviceSignature& oldSig, const DeviceSignature& newSig);
// Elements of s1, in s1's order and multiplicity, that occur in s2.
std::vector<std::string> Intersection(const std::vector<std::string>& s1,
                                      const std::vector<std::string>& s2);

core::Result<DeviceSignature> LoadFromFile(const std::string& path);
core::Status SaveToFile(const std::string& path, const DeviceSignature& signature);

// Collects the current signature into `current` (even when incomplete),
// compares it with the stored `device_signature` and stores the current one
// in its place. Returns whether the device changed; any failure is an error.
core::Result<bool> CheckDeviceSignature(DeviceSignature& current);

}  // namespace device_uuid
