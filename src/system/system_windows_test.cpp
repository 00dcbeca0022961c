// The WMI-backed facts against what other calls of the system report
// (under Wine: Wine's own view of this machine).
#include <windows.h>

#include <gtest/gtest.h>

#include "system/system.h"

namespace sys {
namespace {

TEST(SystemWindows, FactsAgreeWithTheApi) {
  Manager m;
  EXPECT_EQ(m.Platform(), "Windows");

  wchar_t host[256];
  DWORD n = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, host, &n));
  auto name = m.Hostname();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->size(), n);

  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  auto cpu = m.GetCpuInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_FALSE(cpu->Name.empty());
  EXPECT_EQ(cpu->LogicalCores, si.dwNumberOfProcessors);
  EXPECT_GE(cpu->LogicalCores, cpu->PhysicalCores);

  MEMORYSTATUSEX mem{sizeof mem};
  ASSERT_TRUE(GlobalMemoryStatusEx(&mem));
  auto total = m.Memory();
  ASSERT_TRUE(total) << total.error().Message();
  // WMI and the memory status may round the figure differently.
  EXPECT_NEAR(static_cast<double>(*total), static_cast<double>(mem.ullTotalPhys), 0.05 * mem.ullTotalPhys);

  auto os = m.GetOsInfo();
  ASSERT_TRUE(os) << os.error().Message();
  EXPECT_FALSE(os->Name.empty());
  EXPECT_FALSE(os->Version.empty());

  // The boot time stays put and lies in the past.
  auto boot = m.Uptime();
  ASSERT_TRUE(boot) << boot.error().Message();
  EXPECT_GT(*boot, 0u);
  EXPECT_LE(*boot, static_cast<uint64_t>(time(nullptr)) + 60);
  EXPECT_EQ(m.Uptime().value_or(0), *boot);

  auto hw = m.GetHwIdInfo();
  ASSERT_TRUE(hw) << hw.error().Message();
  EXPECT_EQ(hw->Uuid, ReadBiosUuid().value_or("?"));
}

TEST(SystemWindows, StorageAndVolumeOfTheSystemDrive) {
  Manager m;
  char drive[3] = {};
  ASSERT_GT(GetEnvironmentVariableA("SystemDrive", drive, sizeof drive), 0u);
  auto storage = m.GetStorageInfo();
  ASSERT_TRUE(storage) << storage.error().Message();
  // Wine's WMI sizes the drive its own way, so only the shape is checked.
  EXPECT_GT(storage->Total, 0);
  EXPECT_GE(storage->Usage, 0);
  EXPECT_LE(storage->Usage, storage->Total);

  // Where the encryption namespace is missing the answer is "not encrypted".
  auto encrypted = m.IsDiskEncrypted();
  ASSERT_TRUE(encrypted) << encrypted.error().Message();

  // The GUID comes from the volume mount point; where WMI lists the drive's
  // volume too, both name the same one.
  auto guid = m.GetSystemVolumeUuid();
  ASSERT_TRUE(guid) << guid.error().Message();
  ASSERT_EQ(guid->size(), 36u) << *guid;
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*guid)[i], '-') << *guid;
  auto volumes = WmiQuery("Win32_Volume", {"DriveLetter", "DeviceID"});
  ASSERT_TRUE(volumes) << volumes.error().Message();
  for (const auto& v : *volumes) {
    if (WmiString(v, "DriveLetter") == drive) {
      EXPECT_EQ(WmiString(v, "DeviceID"), "\\\\?\\Volume{" + *guid + "}\\");
    }
  }
}

TEST(SystemWindows, PrimaryIpIsAnAdapterAddress) {
  Manager m;
  auto ip = m.PrimaryIP();
  ASSERT_TRUE(ip) << ip.error().Message();
  if (ip->empty()) GTEST_SKIP() << "no IP-enabled adapter here";
  auto rows = WmiQuery("Win32_NetworkAdapterConfiguration", {"IPAddress", "IPEnabled"});
  ASSERT_TRUE(rows);
  bool found = false;
  for (const auto& r : *rows) {
    auto it = r.find("IPAddress");
    if (it == r.end()) continue;
    if (auto* list = std::get_if<std::vector<std::string>>(&it->second); list && !list->empty())
      found = found || list->front() == *ip;
  }
  EXPECT_TRUE(found) << *ip;
}

TEST(SystemWindows, MissingNamespaceIsRecognised) {
  auto r = WmiQuery("Win32_EncryptableVolume", {"ProtectionStatus"}, "", "ROOT\\NoSuchNamespace");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrorWmiInvalidNamespace())) << r.error().Message();
}

}  // namespace
}  // namespace sys
