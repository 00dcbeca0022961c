/*
 * Checks the Linux host queries against small made-up host trees, so results don't depend on the
 * machine running them. A test creates a HostTree, writes the files it needs, then calls Manager
 * or the free functions, which take no path and read from the tree in force. The tree must
 * therefore exist before the call and outlive it, and where a test makes several, the newest is
 * the one read. Route and address choice is also tested on literal data, and one test uses the
 * machine's real interfaces. The last test makes a read hang, to show that Manager applies its
 * time limit.
 */
#include "system/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "system/system_internal.h"
#include "test_support/test_support.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throw-away host root; each test builds only the files it needs.
using HostTree = testsupport::TempHost;

// Eight processors on two sockets of two cores each. Processors 4 to 7 repeat the (physical id,
// core id) pairs of 0 to 3, so there are 4 distinct pairs, while counting core ids alone would
// give 2.
const char* kCpuTwoSocketsHt =
    "processor\t: 0\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 0\ncore id\t\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 1\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 0\ncore id\t\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 2\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 1\ncore id\t\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 3\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 1\ncore id\t\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 4\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 0\ncore id\t\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 5\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 0\ncore id\t\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 6\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 1\ncore id\t\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 7\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 1\ncore id\t\t: 1\ncpu cores\t: 2\n";

// Each expected value is name, physical cores, logical cores. Without topology lines each
// processor counts as a core of its own, giving 2 and 2. With only "cpu cores : 4" on two
// processors, the stated 4 is used as it is, neither summed to 8 nor cut to the 2 processors
// listed.
TEST(SystemCpuInfo, TopologyFromCpuinfo) {
  struct Case {
    const char* name;
    std::string text;
    CpuInfo want;
  } cases[] = {
      // Core ids repeat across sockets: cores are (socket, core) pairs.
      {"two sockets with hyper-threads", kCpuTwoSocketsHt, {"Test CPU @ 2.0GHz", 4, 8}},
      {"no topology lines", "processor\t: 0\nBogoMIPS\t: 50\n\nprocessor\t: 1\nBogoMIPS\t: 50\n", {"", 2, 2}},
      {"only cpu cores", "processor : 0\nmodel name : X\ncpu cores : 4\n\nprocessor : 1\ncpu cores : 4\n", {"X", 4, 2}},
      {"name from Processor line", "Processor\t: ARMv7 rev 5\nprocessor\t: 0\n", {"ARMv7 rev 5", 1, 1}},
  };
  for (const auto& c : cases) {
    HostTree t;
    t.Write("/proc/cpuinfo", c.text);
    auto got = Manager().GetCpuInfo();
    // ASSERT leaves the test on failure, so the lines below never read a value that isn't there.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.want.Name) << c.name;
    EXPECT_EQ(got->PhysicalCores, c.want.PhysicalCores) << c.name;
    EXPECT_EQ(got->LogicalCores, c.want.LogicalCores) << c.name;
  }
}

// Files that exist but carry nothing usable give empty values and success;
// a missing pseudo-file is a failure of the query itself.
TEST(SystemHostFacts, EmptyAndMissingSources) {
  HostTree t;
  t.Write("/proc/cpuinfo", "");
  // The file is readable and well formed but has no MemTotal line, just as the stat file below has
  // no btime. Both must count as "no data", not as a failed read.
  t.Write("/proc/meminfo", "MemFree: 10 kB\n");
  t.Write("/proc/stat", "cpu 1 2 3\n");
  Manager m;
  auto cpu = m.GetCpuInfo();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Name, "");
  EXPECT_EQ(cpu->LogicalCores, 0u);
  auto mem = m.Memory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(*mem, 0u);
  auto up = m.Uptime();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 0u);
  auto os = m.GetOsInfo();  // neither os-release exists
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Name, "");

  // The same Manager that just returned 0 must now fail, which also shows that it reads the file
  // afresh on each call.
  fs::remove(t.Root() / "proc/stat");
  EXPECT_FALSE(m.Uptime());
  fs::remove(t.Root() / "proc/meminfo");
  EXPECT_FALSE(m.Memory());
}

TEST(SystemHostFacts, FromFixtureFiles) {
  HostTree t;
  t.Write("/proc/sys/kernel/hostname", "build-host-7\n");
  t.Write("/proc/meminfo", "MemTotal:       16333764 kB\nMemFree:         1000 kB\n");
  t.Write("/proc/stat", "cpu  10 20 30\nintr 5\nbtime 1734230000\nprocesses 12\n");
  // Written only under /usr/lib at first, so the first GetOsInfo has to use the fallback. NAME
  // stands before PRETTY_NAME and VERSION before VERSION_ID, so the choice must rest on the key
  // and not on line order. The values also cover escaped and single quotes.
  t.Write("/usr/lib/os-release",
          "# vendor file\nNAME=\"Plain Linux\"\nPRETTY_NAME=\"Plain Linux 12 (\\\"quoted\\\")\"\n"
          "VERSION='12 (bookworm)'\nVERSION_ID=\"12\"\n");
  t.Write("/sys/class/dmi/id/product_serial", "  SN-0042\n");
  t.Write("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3010-8056-B4C04F4A4D32\n");
  Manager m;
  EXPECT_EQ(m.Hostname().value_or("?"), "build-host-7");
  // meminfo counts in units of 1024 bytes: 16333764 kB is 16725774336 bytes.
  EXPECT_EQ(m.Memory().value_or(0), 16333764ull * 1024);
  EXPECT_EQ(m.Uptime().value_or(0), 1734230000u);
  // The two fallbacks differ on purpose: if both calls failed, 1 and 2 would not compare equal.
  EXPECT_EQ(m.Uptime().value_or(1), m.Uptime().value_or(2));
  auto os = m.GetOsInfo();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Name, "Plain Linux 12 (\"quoted\")");
  EXPECT_EQ(os->Version, "12");
  // This file has neither PRETTY_NAME nor VERSION_ID, so NAME and VERSION are used. Getting
  // "Other" also shows that the two files are not merged, as the vendor file still holds a
  // PRETTY_NAME.
  t.Write("/etc/os-release", "NAME=Other\nVERSION=\"3 (x)\"\n");  // /etc wins over /usr/lib
  os = m.GetOsInfo();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Name, "Other");
  EXPECT_EQ(os->Version, "3 (x)");
  auto hw = m.GetHwIdInfo();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->SN, "SN-0042");
  EXPECT_EQ(hw->Uuid, "4C4C4544-0042-3010-8056-B4C04F4A4D32");  // case as the firmware gives it
  EXPECT_EQ(m.Platform(), "Linux");
}

// The machine id's 32 hex digits become a GUID by grouping them 8-4-4-4-12. Three of the rejected
// texts are well-formed UUIDs, so checking the form alone would not pass. The last case has one
// group of zeros and must still be accepted.
TEST(SystemBiosUuid, PlaceholdersFallBackToMachineId) {
  const char* machineId = "0123456789abcdef0123456789abcdef\n";
  const char* machineGuid = "01234567-89ab-cdef-0123-456789abcdef";
  struct Case {
    const char* productUuid;  // nullptr: file absent
    std::string want;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", machineGuid},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", machineGuid},
      {"03000200-0400-0500-0006-000700080009", machineGuid},
      {"Not Settable", machineGuid},
      {nullptr, machineGuid},
      {"a1b2c3d4-0000-1111-2222-333344445555", "a1b2c3d4-0000-1111-2222-333344445555"},
  };
  for (const auto& c : cases) {
    HostTree t;
    t.Write("/etc/machine-id", machineId);
    if (c.productUuid) t.Write("/sys/class/dmi/id/product_uuid", std::string(c.productUuid) + "\n");
    auto got = ReadBiosUuid();
    ASSERT_TRUE(got) << (c.productUuid ? c.productUuid : "absent") << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.productUuid ? c.productUuid : "absent");
  }
  // Both sources are absent in this new tree, so there is nothing left to fall back on.
  HostTree none;  // neither source: an error, never an empty identity
  EXPECT_FALSE(ReadBiosUuid());
}

// LVM on LUKS on a partition, as sysfs presents it.
void EncryptedRoot(HostTree& t) {
  t.Block("pci0/block/sda", "8:0");
  // The partition's directory lies inside the disk's, which is how PartitionParent gets from sda3
  // to sda. The `partition` file written next is what marks it as a partition.
  t.Block("pci0/block/sda/sda3", "8:3");
  t.Write("/sys/devices/pci0/block/sda/sda3/partition", "3\n");
  t.Block("virtual/block/dm-0", "253:0");
  t.Write("/sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-abcdef-sda3_crypt\n");
  // The walk uses only the name of this link, sda3, and looks it up again under /sys/class/block;
  // the target is there to mirror real sysfs.
  t.Link("/sys/devices/virtual/block/dm-0/slaves/sda3", "../../../pci0/block/sda/sda3");
  t.Block("virtual/block/dm-1", "253:1");
  // The top layer is not a crypt mapping, so encryption is found only by going down to dm-0.
  t.Write("/sys/devices/virtual/block/dm-1/dm/uuid", "LVM-xyz\n");
  t.Link("/sys/devices/virtual/block/dm-1/slaves/dm-0", "../../dm-0");
  t.RootMount("253:1", "/dev/mapper/vg-root");
}

// A plain partition on a disk, with no slaves and no dm/uuid, so the disk lookup goes through the
// partition's parent and the encryption check ends in false.
void PlainRoot(HostTree& t) {
  t.Block("pci0/nvme/block/nvme0n1", "259:0");
  t.Block("pci0/nvme/block/nvme0n1/nvme0n1p2", "259:2");
  t.Write("/sys/devices/pci0/nvme/block/nvme0n1/nvme0n1p2/partition", "2\n");
  t.RootMount("259:2", "/dev/nvme0n1p2");
}

TEST(SystemBlockDevices, RootDeviceDisksAndEncryption) {
  {
    HostTree t;
    EncryptedRoot(t);
    EXPECT_EQ(RootBlockDevice().value_or("?"), "dm-1");
    auto disks = UnderlyingDisks("dm-1");
    ASSERT_TRUE(disks);
    // The walk passes dm-1, dm-0 and sda3 before it reaches sda. None of the layers in between may
    // show up in the result.
    EXPECT_EQ(*disks, std::vector<std::string>{"sda"});
    EXPECT_EQ(Manager().IsDiskEncrypted().value_or(false), true);
  }
  {
    HostTree t;
    PlainRoot(t);
    EXPECT_EQ(RootBlockDevice().value_or("?"), "nvme0n1p2");
    EXPECT_EQ(UnderlyingDisks("nvme0n1p2").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"nvme0n1"});
    auto enc = Manager().IsDiskEncrypted();
    // Success is checked apart from the value, since value_or(false) would let an error pass as
    // "not encrypted".
    ASSERT_TRUE(enc);
    EXPECT_FALSE(*enc);
    // The slash alone gets this refused, before it is used in a path.
    EXPECT_FALSE(UnderlyingDisks("../../etc"));
  }
  {
    // Root on an anonymous device (overlay, btrfs subvolume): no block device.
    HostTree t;
    // No sysfs entry exists for 0:31, and "overlay" doesn't start with /dev/, so both ways of
    // finding a device fail. IsDiskEncrypted turns that error into a successful false.
    t.RootMount("0:31", "overlay");
    EXPECT_FALSE(RootBlockDevice());
    auto enc = Manager().IsDiskEncrypted();
    ASSERT_TRUE(enc);
    EXPECT_FALSE(*enc);
  }
}

TEST(SystemVolumeUuid, FromByUuidLinks) {
  HostTree t;
  PlainRoot(t);
  // This link sorts first but points to another partition, so taking the first entry instead of
  // matching the target would fail the test. The matching name is upper case and must come back in
  // lower case.
  t.Link("/dev/disk/by-uuid/1111-2222", "../../nvme0n1p1");
  t.Link("/dev/disk/by-uuid/8C0A5F2E-3F1B-4C55-9D2A-0B6E1F7A9C33", "../../nvme0n1p2");
  EXPECT_EQ(Manager().GetSystemVolumeUuid().value_or("?"), "8c0a5f2e-3f1b-4c55-9d2a-0b6e1f7a9c33");

  // Here no link names the root partition, so the lookup goes on to the superblock probe, which
  // must fail in this tree. Only the start of the message is compared because the cause follows
  // it.
  HostTree other;
  PlainRoot(other);
  other.Link("/dev/disk/by-uuid/1111-2222", "../../nvme0n1p1");
  auto missing = Manager().GetSystemVolumeUuid();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Cannot find system volume '/'"))
      << missing.error().Message();

  HostTree overlay;
  overlay.RootMount("0:31", "overlay");
  auto none = Manager().GetSystemVolumeUuid();
  ASSERT_FALSE(none);
  // With no root device at all, the message is compared whole: it must carry no cause.
  EXPECT_EQ(none.error().Message(), "Cannot find system volume '/'");
}

TEST(SystemPrimaryIp, DefaultRouteAndInterfaceOrder) {
  const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
  const std::string routes = header +
                             "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                             "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                             "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                             "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                             "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n";  // down
  // Of the two live default routes, eth0 with metric 100 comes before wlan0 with 600. The second
  // eth0 line and docker0 have a non-zero destination, and tun0 has the lowest metric of the
  // default routes but no flags set, so none of those three lines counts.
  EXPECT_EQ(detail::DefaultRouteInterfaces(routes), (std::vector<std::string>{"eth0", "wlan0"}));

  using A = detail::IfAddr;
  std::vector<A> addrs = {{"lo", "127.0.0.1", true},  {"docker0", "172.17.0.1", false},
                          {"wlan0", "", false},        {"wlan0", "192.168.1.20", false},
                          {"eth0", "10.0.0.5", false}, {"eth0", "10.0.0.6", false}};
  struct Case {
    const char* name;
    std::vector<std::string> routeIfaces;
    std::string want;
  } cases[] = {
      {"first routed interface in host order", {"eth0", "wlan0"}, "192.168.1.20"},
      {"only eth0 routed, its first address", {"eth0"}, "10.0.0.5"},
      {"loopback never chosen", {"lo"}, ""},
      {"no default route", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ChoosePrimaryIp(addrs, c.routeIfaces), c.want) << c.name;
}

// Against the machine's real interfaces: a route through the first
// non-loopback IPv4 interface yields exactly that interface's address.
TEST(SystemPrimaryIp, LiveInterfaces) {
  std::string iface, addr;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (auto* a = list; a && iface.empty(); a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    iface = a->ifa_name;
    addr = buf;
  }
  ::freeifaddrs(list);
  // A container without a network may have only loopback, which leaves nothing to compare with.
  if (iface.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface here";
  HostTree t;
  t.Write("/proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n" + iface +
                                 "\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\n");
  // The fallback "?" keeps an error apart from the empty string, which is a valid answer in the
  // next check.
  EXPECT_EQ(Manager().PrimaryIP().value_or("?"), addr);
  t.Write("/proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n");
  EXPECT_EQ(Manager().PrimaryIP().value_or("?"), "");
  fs::remove(t.Root() / "proc/net/route");
  EXPECT_FALSE(Manager().PrimaryIP());
}

TEST(SystemBoundedQuery, ManagerUsesItsBound) {
  // A FIFO with no writer blocks open(): the read hangs like a stuck query.
  HostTree t;
  fs::create_directories(t.Root() / "proc");
  ASSERT_EQ(::mkfifo((t.Root() / "proc/meminfo").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  // The reader blocks in open(), before any read, so the call can return only because the 100 ms
  // limit runs out.
  auto r = Manager(100ms).Memory();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrorQueryTimeout()));
  // The wide margin over 100 ms allows for a slow machine; the point is that the call returned at
  // all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Unblock the abandoned reader so it ends before the tree goes away.
  int fd = ::open((t.Root() / "proc/meminfo").c_str(), O_WRONLY);
  // Opening the write end lets the blocked open() finish, and closing it gives the reader an end
  // of file, so its loop stops with empty text.
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Waits for the abandoned thread while `t` still exists, since locals are destroyed only after
  // this line.
  WaitQueryThreadsForTest();
}

}  // namespace
}  // namespace sys
