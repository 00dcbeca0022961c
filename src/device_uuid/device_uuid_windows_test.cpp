// The Windows sources of the signature against what the system reports
// through other calls (under Wine: its own made-up disk and adapters).
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/env.h"
#include "device_uuid/device_uuid.h"
#include "system/system.h"

namespace device_uuid {
namespace {

TEST(DeviceUuidWindows, BiosUuidIsTheProductUuidInLowerCase) {
  auto rows = sys::WmiQuery("Win32_ComputerSystemProduct", {"UUID"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_FALSE(rows->empty());
  std::string want = sys::WmiString(rows->front(), "UUID");
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(GetBiosUuid().value_or("?"), want);
}

TEST(DeviceUuidWindows, SystemDiskSerialAndExtents) {
  const auto root = core::GetEnv("SYSTEMROOT");
  ASSERT_TRUE(root);
  const std::string drive = root->substr(0, 2);
  EXPECT_FALSE(GetVolumeDiskExtents("\\\\?\\Q:"));  // a drive that is not there
  auto extents = GetVolumeDiskExtents("\\\\?\\" + drive);
  if (!extents) {
    // The serial then fails the same way, never with a made-up value.
    auto serial = GetSystemVolumeDiskUuid();
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().Message(), extents.error().Message());
    GTEST_SKIP() << "no disk extents here: " << extents.error().Message();
  }
  auto serial = GetSystemVolumeDiskUuid();
  if (extents->empty()) {
    // Wine reports no extent for its drives: there is no disk to name.
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().Message(), "system volume " + drive + " lies on no disk");
    return;
  }
  ASSERT_TRUE(serial) << serial.error().Message();
  auto rows = sys::WmiQuery("Win32_DiskDrive", {"DeviceID", "SerialNumber"});
  ASSERT_TRUE(rows);
  const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(extents->front().DiskNumber);
  auto it = std::find_if(rows->begin(), rows->end(), [&](auto& r) { return sys::WmiString(r, "DeviceID") == path; });
  ASSERT_NE(it, rows->end());
  EXPECT_EQ(*serial, sys::WmiString(*it, "SerialNumber"));
}

TEST(DeviceUuidWindows, MacAddressesOfTheAdapters) {
  auto macs = GetMacAddrs();
  ASSERT_TRUE(macs) << macs.error().Message();
  for (const auto& m : *macs) {
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.find_first_not_of("0123456789abcdef:"), std::string::npos) << m;
    EXPECT_EQ(m.size() % 3, 2u) << m;
  }
  // As many as the adapters that have a hardware address.
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_SUCCESS));
  size_t withAddress = 0;
  for (auto* a = list; a; a = a->Next) withAddress += a->PhysicalAddressLength > 0;
  EXPECT_EQ(macs->size(), withAddress);
}

}  // namespace
}  // namespace device_uuid
