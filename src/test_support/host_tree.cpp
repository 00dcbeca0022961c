/*
 * Builds a fake Linux host under a temporary root, so code that reads /proc, /sys, /etc and /dev
 * can be tested against known values. Callers name files by their absolute host paths, which
 * under() moves below the root. The specific helpers are built on Write and Link, and MakeMachine
 * combines them into one complete machine.
 */
#include "test_support/test_support.h"

namespace testsupport {
namespace {

fs::path under(const fs::path& root, const std::string& abs) {
  // Joining an absolute path directly would discard root, so the leading slash is removed first.
  return root / fs::path(abs).relative_path();
}

}  // namespace

// HostTree takes its root from TempDir, which therefore has to be constructed first. env_ is a
// member, so it is destroyed before the directory is removed.
TempHost::TempHost()
    : TempDir("plenx-host"), HostTree(TempDir::Path()), env_("PLENX_HOST_ROOT", Root().string()) {}

void HostTree::Write(const std::string& abs, std::string_view text) { Put(under(root_, abs), text, 0644); }

void HostTree::Dir(const std::string& abs) { fs::create_directories(under(root_, abs)); }

void HostTree::Link(const std::string& abs, const std::string& target) {
  const fs::path p = under(root_, abs);
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
}

void HostTree::Block(const std::string& devPath, const std::string& majMin) {
  const std::string name = fs::path(devPath).filename().string();
  Write("/sys/devices/" + devPath + "/dev", majMin + "\n");
  // The target is relative, so it resolves inside the fake root: from /sys/class/block two steps
  // up reach /sys.
  Link("/sys/class/block/" + name, "../../devices/" + devPath);
  Link("/sys/dev/block/" + majMin, "../../devices/" + devPath);
}

void HostTree::RootMount(const std::string& majMin, const std::string& source) {
  Write("/proc/self/mountinfo",
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "29 1 " + majMin + " / / rw,relatime shared:1 - ext4 " + source + " rw\n"
        "30 29 0:26 / /run rw - tmpfs tmpfs rw\n");
}

void HostTree::Iface(const std::string& name, int index, const std::string& flags, const std::string& mac) {
  Write("/sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
  Write("/sys/class/net/" + name + "/flags", flags + "\n");
  Write("/sys/class/net/" + name + "/address", mac + "\n");
}

void HostTree::VolumeUuid(const std::string& uuid, const std::string& device) {
  Link("/dev/disk/by-uuid/" + uuid, "../../" + device);
}

void HostTree::MakeMachine() {
  Write("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4B4E31\n");
  Write("/sys/class/dmi/id/product_serial", "SN-FIXTURE-1\n");
  Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The number must match the one given to Block below, as it links the root mount to its device.
  RootMount("253:0", "/dev/vda");
  Block("virtual/block/vda", "253:0");
  Write("/sys/devices/virtual/block/vda/serial", "DISK-SERIAL-7\n");
  VolumeUuid("9a1b2c3d-0000-4000-8000-123456789abc", "vda");
  Iface("eth0", 2, "0x1003", "52:54:00:AB:CD:EF");
  Write("/proc/sys/kernel/hostname", "fixture-host\n");
  Write("/proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Fixture CPU @ 2.00GHz\nphysical id\t: 0\n"
        "core id\t: 0\ncpu cores\t: 1\n\n");
  Write("/proc/meminfo", "MemTotal:        2048000 kB\nMemFree:          1024000 kB\n");
  Write("/proc/stat", "cpu  1 2 3 4\nbtime 1765000000\n");
  Write("/etc/os-release", "NAME=\"Fixture Linux\"\nVERSION_ID=\"12\"\n");
  Write("/proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
}

}  // namespace testsupport
