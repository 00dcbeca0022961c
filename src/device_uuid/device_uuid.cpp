#include "device_uuid/device_uuid.h"

#include <algorithm>

#include "core/text.h"
#include "logger/logger.h"
#include "system/system.h"
#include "utils/utils.h"

namespace device_uuid {

PLENX_COMPONENT_LOGGER(Log, "lib_device_uuid")

core::Result<std::string> GetBiosUuid() {
  auto uuid = sys::ReadBiosUuid();
  if (!uuid) {
    LOG_DEBUG(Log(), "BIOS UUID unavailable: {}", uuid.error());
    return core::Fail("Wmi query Win32_ComputerSystemProduct return empty array");
  }
  return core::AsciiLower(*uuid);
}

std::string DeriveIdentity(std::string_view prefix, std::string_view biosUuid) {
  // FNV-1 (multiply, then xor) with the 128-bit offset basis and prime.
  using u128 = unsigned __int128;
  const u128 prime = (u128{1} << 88) | 0x13b;
  u128 h = (u128{0x6c62272e07bb0142ULL} << 64) | 0x62b821756295c58dULL;
  auto feed = [&](std::string_view s) {
    for (unsigned char c : s) {
      h *= prime;
      h ^= c;
    }
  };
  feed(prefix);
  feed("--");
  feed(core::AsciiLower(biosUuid));
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 15; i >= 0; --i) {
    auto byte = static_cast<unsigned>((h >> (i * 8)) & 0xff);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
    if (i == 12 || i == 10 || i == 8 || i == 6) out.push_back('-');
  }
  return out;
}

core::Result<std::vector<std::string>> GetDiskUuids() {
  auto serial = GetSystemVolumeDiskUuid();
  if (!serial) return core::Fail(serial.error());
  return std::vector<std::string>{*serial};
}

core::Status CollectDeviceSignatureInto(DeviceSignature& out) {
  auto bios = GetBiosUuid();
  if (!bios) return core::Fail(bios.error());
  auto prefix = utils::GetCustomBiosUUIDPrefix();
  out.BiosUuid = prefix.empty() ? *bios : DeriveIdentity(prefix, *bios);

  auto disks = GetDiskUuids();
  if (!disks) return core::Fail(disks.error());
  out.DiskUuids = std::move(*disks);

  auto macs = GetMacAddrs();
  if (!macs) return core::Fail(macs.error());
  out.MacAddrs = std::move(*macs);
  return core::Ok();
}

core::Result<DeviceSignature> CollectDeviceSignature() {
  DeviceSignature sig;
  if (auto st = CollectDeviceSignatureInto(sig); !st) return core::Fail(st.error());
  return sig;
}

std::vector<std::string> Intersection(const std::vector<std::string>& s1,
                                      const std::vector<std::string>& s2) {
  std::vector<std::string> out;
  for (const auto& a : s1)
    if (std::find(s2.begin(), s2.end(), a) != s2.end()) out.push_back(a);
  return out;
}

bool CompareSignature(const DeviceSignature& oldSig, const DeviceSignature& newSig) {
  // Unchanged needs more than 50 points. BIOS plus one shared MAC gives 75 and passes; BIOS alone,
  // or MAC and disk without the BIOS, gives 50 and counts as changed. An empty list shares nothing
  // and earns no points.
  int score = 0;
  if (oldSig.BiosUuid == newSig.BiosUuid) score += 50;
  if (!Intersection(oldSig.MacAddrs, newSig.MacAddrs).empty()) score += 25;
  if (!Intersection(oldSig.DiskUuids, newSig.DiskUuids).empty()) score += 25;
  LOG_INFO(Log(), "Compare Signature:");
  LOG_INFO(Log(), "old: {}", core::json::Encode(oldSig));
  LOG_INFO(Log(), "new: {}", core::json::Encode(newSig));
  return score <= 50;
}

core::Result<DeviceSignature> LoadFromFile(const std::string& path) {
  DeviceSignature sig;
  if (auto st = utils::ReadFileToStruct(path, sig); !st) return core::Fail(st.error());
  return sig;
}

core::Status SaveToFile(const std::string& path, const DeviceSignature& signature) {
  return utils::WriteFile(path, core::json::Encode(signature), utils::kWriteFlags, 0600);
}

core::Result<bool> CheckDeviceSignature(DeviceSignature& current) {
  auto path = utils::GetDataFolder("device_signature");
  if (!path) return core::Fail(path.error());
  // Clears values left from an earlier call, so a partial result holds only what this run
  // collected.
  current = DeviceSignature{};
  if (auto st = CollectDeviceSignatureInto(current); !st) return core::Fail(st.error());
  auto stored = LoadFromFile(*path);
  // Returning before the save keeps an unreadable file as it was, and a missing one is not
  // created.
  if (!stored) return core::Fail(stored.error());
  const bool changed = CompareSignature(*stored, current);
  // Saved whatever the verdict: the next start compares against this one.
  if (auto st = SaveToFile(*path, current); !st) return core::Fail(st.error());
  return changed;
}

}  // namespace device_uuid
