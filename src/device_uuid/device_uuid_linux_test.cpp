#include "device_uuid/device_uuid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "system/system.h"
#include "test_support/processes.h"
#include "test_support/test_support.h"
#include "utils/utils.h"

namespace device_uuid {
namespace {

namespace fs = std::filesystem;
using testsupport::Slurp;
using Strings = std::vector<std::string>;

// A host root holding one machine (disk, firmware, interfaces) and an empty
// data folder.
class Machine : public testsupport::TempHost {
 public:
  Machine() {
    testsupport::ResetProcessState();
    // Makes only the folder. The signature file stays absent, which CompareThenStoreCurrent needs
    // for its first call.
    fs::create_directories(data_.Path() / "Quorith/PlenxIdentityAgent");
    // Upper case with a newline at the end, so the tests see the conversion to lower case.
    Write("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3010-8056-B4C04F4A4D32\n");
    Write("/proc/self/mountinfo", "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n");
    // The device numbers tie the files together: the root mount names 259:2, which is the
    // partition, and its parent directory is the whole disk 259:0.
    Block("pci0/nvme/nvme0/nvme0n1", "259:0");
    Block("pci0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
    Write("/sys/devices/pci0/nvme/nvme0/nvme0n1/nvme0n1p2/partition", "2\n");
    // The padding before the newline is deliberate: the expected serial keeps the spaces and loses
    // only the newline.
    Write("/sys/devices/pci0/nvme/nvme0/nvme0n1/device/serial", "S4EWNX0R123456      \n");
    // Listed out of index order on purpose.
    Iface("wlp2s0", 3, "0x1003", "DC:A6:32:00:00:02");
    // Flags 0x9 include the loopback bit 0x8, so this one is dropped by its flags; 0x1003 lacks
    // that bit.
    Iface("lo", 1, "0x9", "00:00:00:00:00:00");
    Iface("enp1s0", 2, "0x1003", "dc:a6:32:00:00:01");
    // Not loopback, as 0x80 lacks bit 0x8, so only the check for all-zero addresses removes it.
    Iface("sit0", 4, "0x80", "00:00:00:00");
  }
  ~Machine() { testsupport::ResetProcessState(); }
  std::string SignaturePath() const { return (data_ / "Quorith/PlenxIdentityAgent/device_signature").string(); }

 private:
  // Must stay above programData_, whose initializer reads this path; members are built in the
  // order they are declared.
  testsupport::TempDir data_{"plenx-devsig"};
  testsupport::ScopedEnv programData_{"PROGRAMDATA", data_.Path().string()};
};

TEST(DeviceUuidCollect, FromFixtureMachine) {
  Machine m;
  auto sig = CollectDeviceSignature();
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->BiosUuid, "4c4c4544-0042-3010-8056-b4c04f4a4d32");  // stored lower case
  EXPECT_EQ(sig->DiskUuids, Strings{"S4EWNX0R123456      "});
  EXPECT_EQ(sig->MacAddrs, (Strings{"dc:a6:32:00:00:01", "dc:a6:32:00:00:02"}));

  m.Write("/etc/quorith/PlenxIdentityAgentCustom.conf", "CustomUUIDPrefix=acme\n");
  auto custom = CollectDeviceSignature();
  ASSERT_TRUE(custom) << custom.error().Message();
  // The hash of "acme--" followed by the lower-case BIOS UUID expected above.
  EXPECT_EQ(custom->BiosUuid, "4854e1c0-6be0-391e-67b0-43a82792d838");
}

TEST(DeviceUuidCollect, DiskSerialSourcesAndFailures) {
  {
    // A SATA disk: the serial comes from udev's database.
    Machine m;
    m.Write("/proc/self/mountinfo", "29 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
    m.Block("pci0/ata1/block/sda", "8:0");
    m.Block("pci0/ata1/block/sda/sda2", "8:2");
    m.Write("/sys/devices/pci0/ata1/block/sda/sda2/partition", "2\n");
    // ID_SERIAL comes first and must not be taken for ID_SERIAL_SHORT. The file is named after the
    // whole disk, 8:0, not the mounted partition 8:2.
    m.Write("/run/udev/data/b8:0", "S:disk/by-id/ata-X\nE:ID_SERIAL=Disk_X_WD-123\nE:ID_SERIAL_SHORT=WD-123\n");
    EXPECT_EQ(GetSystemVolumeDiskUuid().value_or("?"), "WD-123");
  }
  {
    Machine m;
    // Takes away the only serial this fixture provides for the disk, so every source in DiskSerial
    // comes up empty.
    fs::remove(m.Root() / "sys/devices/pci0/nvme/nvme0/nvme0n1/device/serial");
    DeviceSignature partial;
    auto st = CollectDeviceSignatureInto(partial);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Cannot find disk /dev/nvme0n1");
    // The BIOS step runs before the disk step, so its value survives the failure.
    EXPECT_EQ(partial.BiosUuid, "4c4c4544-0042-3010-8056-b4c04f4a4d32");
  }
  {
    Machine m;
    // An overlay root has no disk beneath it; the whole collection fails instead of returning an
    // empty disk list.
    m.Write("/proc/self/mountinfo", "29 1 0:31 / / rw - overlay overlay rw\n");
    EXPECT_FALSE(CollectDeviceSignature());
  }
}

// An agent that gave up root reads the root-only facts through its helper.
TEST(DeviceUuidCollect, FactsThisProcessCannotReadComeFromTheRootOnlyReader) {
  Machine m;
  fs::remove(m.Root() / "sys/devices/pci0/nvme/nvme0/nvme0n1/device/serial");
  // Unreadable, not missing (root reads any mode; a folder fails the read).
  fs::remove(m.Root() / "sys/class/dmi/id/product_uuid");
  fs::create_directory(m.Root() / "sys/class/dmi/id/product_uuid");
  std::vector<std::string> asked;
  sys::SetRootOnlyReader([&asked](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    if (path == "/sys/class/dmi/id/product_uuid") return "4C4C4544-0042-3010-8056-B4C04F4A4D99\n";
    if (path == "/sys/class/block/nvme0n1/device/vpd_pg80") return std::string("\0\x80\0\x06SER-42", 10);
    return std::nullopt;
  });
  auto sig = CollectDeviceSignature();
  sys::SetRootOnlyReader(nullptr);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->BiosUuid, "4c4c4544-0042-3010-8056-b4c04f4a4d99");
  EXPECT_EQ(sig->DiskUuids, Strings{"SER-42"});
  // Host paths, never the fixture's: the helper reads under its own host root.
  for (const auto& p : asked) EXPECT_TRUE(p.starts_with("/sys/")) << p;
}

TEST(DeviceUuidCheckDeviceSignature, CompareThenStoreCurrent) {
  Machine m;
  DeviceSignature current;
  // Nothing creates the first file: a missing one is the read error.
  auto missing = CheckDeviceSignature(current);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("device_signature"), std::string::npos);
  // Collection comes before loading, so the caller has the full signature even though the check
  // failed.
  EXPECT_EQ(current.BiosUuid, "4c4c4544-0042-3010-8056-b4c04f4a4d32");
  EXPECT_FALSE(fs::exists(m.SignaturePath()));

  // Same BIOS, one MAC still present, disk replaced: unchanged.
  ASSERT_TRUE(SaveToFile(m.SignaturePath(), {current.BiosUuid, {"OLD-DISK"}, {"dc:a6:32:00:00:02", "x"}}));
  // Scores 50 for the BIOS and 25 for the shared MAC, 75 in all, which is above the limit of 50.
  auto r = CheckDeviceSignature(current);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);

  // Another board: changed, and the new signature replaces the old one.
  ASSERT_TRUE(SaveToFile(m.SignaturePath(), {"11111111-2222-3333-4444-555555555555", current.DiskUuids,
                                             current.MacAddrs}));
  // MAC and disk both match but the BIOS does not: 25 + 25 = 50, which still counts as changed.
  r = CheckDeviceSignature(current);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  auto stored = LoadFromFile(m.SignaturePath());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, current);
  struct stat st {};
  ASSERT_EQ(::stat(m.SignaturePath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = CheckDeviceSignature(current);  // against the saved one now
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A damaged file is a load error, not a change, and is left alone.
  std::ofstream(m.SignaturePath(), std::ios::trunc) << "{not json";
  r = CheckDeviceSignature(current);
  EXPECT_FALSE(r);
  EXPECT_EQ(Slurp(m.SignaturePath()), "{not json");
}

TEST(DeviceUuidCheckDeviceSignature, StartKilledWhileSavingStillStartsNextTime) {
  Machine m;
  DeviceSignature current;
  ASSERT_TRUE(CollectDeviceSignatureInto(current));
  // Many addresses make the file long enough for a kill to land inside its write.
  DeviceSignature other = current;
  // The extra addresses are added to a copy of the current signature, so BIOS, disk and real MACs
  // still match. Whichever version a kill leaves behind, the check must report unchanged.
  for (int i = 0; i < 5000; ++i) other.MacAddrs.push_back("02:00:00:00:00:" + std::to_string(i % 100));
  // A first file has to exist, because CheckDeviceSignature fails without one and would never
  // reach its save.
  ASSERT_TRUE(SaveToFile(m.SignaturePath(), current));
  // The comparison logs both signatures: keep them out of the test output.
  logger::ResetLogPathAndLogLevel((fs::path(m.SignaturePath()).parent_path() / "service.log").string(), "");
  testsupport::KillWriterAtRandomPoints(
      50, std::chrono::milliseconds(10),
      [&](int round) {
        // Odd rounds write the long version and even rounds run a full check that saves the short
        // one, so kills can hit a change in either direction.
        if (round % 2) (void)SaveToFile(m.SignaturePath(), other);
        else {
          DeviceSignature seen;
          (void)CheckDeviceSignature(seen);
        }
      },
      [&] {
        auto stored = LoadFromFile(m.SignaturePath());
        ASSERT_TRUE(stored) << stored.error().Message();
        // The file must hold one complete version, old or new, never a mixture or a cut-off text.
        EXPECT_TRUE(*stored == current || *stored == other);
        DeviceSignature seen;
        auto r = CheckDeviceSignature(seen);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_FALSE(*r);
      });
  // Done while m still exists, as the log file was placed in its data folder.
  logger::ResetForTest();
}

TEST(DeviceUuidSignatureFile, JsonForm) {
  Machine m;
  DeviceSignature sig{"4c4c4544-0042-3010-8056-b4c04f4a4d32", {"SN 1"}, {"aa:bb:cc:dd:ee:ff"}};
  ASSERT_TRUE(SaveToFile(m.SignaturePath(), sig));
  // Compares the exact text, so renaming a key or reordering the fields in JsonFields shows up
  // here.
  EXPECT_EQ(Slurp(m.SignaturePath()),
            R"({"bios_uuid":"4c4c4544-0042-3010-8056-b4c04f4a4d32","disk_uuids":["SN 1"],)"
            R"("mac_addrs":["aa:bb:cc:dd:ee:ff"]})");
  auto back = LoadFromFile(m.SignaturePath());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sig);
  EXPECT_FALSE(LoadFromFile(m.SignaturePath() + ".missing"));
}

}  // namespace
}  // namespace device_uuid
