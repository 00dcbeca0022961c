// The system disk from the volume's extents and WMI, the hardware addresses
// from the adapters list.
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>

#include "core/env.h"
#include "core/win32.h"
#include "device_uuid/device_uuid.h"
#include "system/system.h"

namespace device_uuid {

// Asks the volume driver which disk ranges the volume occupies; offsets and lengths are in bytes.
// The path must not end in a backslash, since that would open the root directory instead of the
// volume.
core::Result<std::vector<DiskExtent>> GetVolumeDiskExtents(const std::string& path) {
  // Access 0 is enough for this query. Sharing both read and write is needed because a mounted
  // volume is already in use.
  HANDLE h = CreateFileW(core::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(core::LastWinError("CreateFile", path));
  // 4 KiB holds the count and well over a hundred extents.
  alignas(VOLUME_DISK_EXTENTS) unsigned char buf[4096];
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof buf, &got, nullptr);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return core::Fail(core::WinError("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS", path, err));
  const auto* v = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buf);
  // The extents start at offset 8 and take 24 bytes each, so (4096 - 8) / 24 gives room for 170.
  // The loop stops at the smaller of this and the reported count, so it never reads past buf.
  const size_t room = (sizeof buf - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  std::vector<DiskExtent> out;
  for (DWORD i = 0; i < v->NumberOfDiskExtents && i < room; ++i) {
    const DISK_EXTENT& e = v->Extents[i];
    out.push_back({e.DiskNumber, e.StartingOffset.QuadPart, e.ExtentLength.QuadPart});
  }
  return out;
}

namespace {

core::Result<std::string> systemVolumeDiskSerial() {
  const std::string systemRoot = core::GetEnv("SYSTEMROOT").value_or("");
  if (systemRoot.size() < 2 || systemRoot[1] != ':') {
    return core::Fail(core::Errorf("SYSTEMROOT names no drive: '{}'", systemRoot));
  }
  auto extents = GetVolumeDiskExtents("\\\\?\\" + systemRoot.substr(0, 2));
  if (!extents) return core::Fail(extents.error());
  // A volume without extents lies on no disk one could name.
  if (extents->empty()) return core::Fail(core::Errorf("system volume {} lies on no disk", systemRoot.substr(0, 2)));
  auto rows = sys::WmiQuery("Win32_DiskDrive", {"Caption", "DeviceID", "Model", "Partitions", "Size", "SerialNumber"});
  if (!rows) return core::Fail(rows.error());
  const std::string devicePath = "\\\\.\\PHYSICALDRIVE" + std::to_string(extents->front().DiskNumber);
  for (const auto& row : *rows) {
    if (sys::WmiString(row, "DeviceID") == devicePath) return sys::WmiString(row, "SerialNumber");
  }
  return core::Fail(core::Errorf("Cannot find disk {}", devicePath));
}

}  // namespace

// Hands out the function object itself, so a caller can assign another source and
// GetSystemVolumeDiskUuid will use it from then on. Being a local static, it is set up on the
// first call.
DiskSerialFn& SystemDiskSerialSource() {
  static DiskSerialFn fn = systemVolumeDiskSerial;
  return fn;
}

core::Result<std::string> GetSystemVolumeDiskUuid() { return SystemDiskSerialSource()(); }

core::Result<std::vector<std::string>> GetMacAddrs() {
  auto buf = sys::AdaptersAddresses(GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                     GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return core::Fail(buf.error());
  std::vector<std::string> out;
  if (buf->empty()) return out;
  static const char* kHex = "0123456789abcdef";
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()); a; a = a->Next) {
    std::string mac;
    for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) {
      if (i) mac.push_back(':');
      mac.push_back(kHex[a->PhysicalAddress[i] >> 4]);
      mac.push_back(kHex[a->PhysicalAddress[i] & 0xf]);
    }
    if (!mac.empty()) out.push_back(std::move(mac));
  }
  return out;
}

}  // namespace device_uuid
