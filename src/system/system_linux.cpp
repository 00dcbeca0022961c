// Linux sources of the host facts; every path is read under the host root.
#include <arpa/inet.h>
#include <blkid/blkid.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "core/os.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "system/system.h"
#include "system/system_internal.h"
#include "utils/utils.h"

namespace sys {
namespace {

namespace fs = std::filesystem;

// `missing` tells an absent path from one that exists but can't be read. GetOsInfo depends on the
// difference: absence moves it on to the next file, while another error is returned to the caller.
struct ReadOutcome {
  core::Result<std::string> text;
  bool missing = false;
};

// Reads a whole (possibly pseudo) file; sysfs and procfs report no size.
ReadOutcome ReadPath(const std::string& path) {
  core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    int e = errno;
    return {core::Fail(core::SysError("open", path, e)), e == ENOENT || e == ENOTDIR};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {core::Fail(core::SysError("read", path, errno)), false};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), false};
}

std::mutex rootOnlyMu;
RootOnlyReader rootOnly;  // guarded by rootOnlyMu

ReadOutcome ReadHost(std::string_view absolute) {
  auto r = ReadPath(utils::HostPath(absolute));
  if (r.text || r.missing) return r;
  if (auto v = ReadRootOnly(std::string(absolute))) return {std::move(*v), false};
  return r;
}

std::string BlockDir(const std::string& name) { return utils::HostPath("/sys/class/block/" + name); }

// Names of the devices that `name` is built on, sorted because directory order is unspecified. A
// missing or unreadable slaves directory sets `ec` and skips the loop, so callers see an empty
// list rather than an error.
std::vector<std::string> Slaves(const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(BlockDir(name) + "/slaves", ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The disk a partition belongs to: its sysfs directory sits inside the disk's.
std::optional<std::string> PartitionParent(const std::string& name) {
  std::error_code ec;
  // sysfs gives a `partition` file to partitions alone: sda3 has one, sda and dm-0 don't.
  if (!fs::exists(BlockDir(name) + "/partition", ec)) return std::nullopt;
  // The entry under /sys/class/block is a symlink, so it has to be resolved before its parent
  // means anything: .../block/sda/sda3 gives sda, whereas the unresolved path would give "block".
  auto real = fs::canonical(BlockDir(name), ec);
  if (ec) return std::nullopt;
  auto parent = real.parent_path().filename().string();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Walks down from a device to the disks below it: a partition is replaced by its disk, a stacked
// device by its members, and a device with neither is taken as a disk. For LVM on LUKS the walk is
// dm-1, dm-0, sda3, sda, and only sda is added.
void CollectDisks(const std::string& name, std::vector<std::string>& out, int depth) {
  if (depth > 16) return;  // a cycle in a broken tree must not recurse forever
  if (auto parent = PartitionParent(name)) {
    CollectDisks(*parent, out, depth + 1);
    return;
  }
  auto members = Slaves(name);
  if (members.empty()) {
    // Two members can lie on the same disk, for example two partitions of sda in one volume group,
    // so a name already collected is not added again.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return;
  }
  for (const auto& m : members) CollectDisks(m, out, depth + 1);
}

// Looks for an encrypted layer at `name` or anywhere beneath it, stopping at the first hit. With
// dm-1 marked "LVM-..." over dm-0 marked "CRYPT-LUKS2-...", the first check fails and the
// recursion into dm-0 returns true.
bool AnyCrypt(const std::string& name, int depth) {
  if (depth > 16) return false;
  auto uuid = ReadPath(BlockDir(name) + "/dm/uuid");
  // Devices outside device-mapper have no dm/uuid, so a failed read just means this layer is not a
  // crypt mapping. cryptsetup starts the UUIDs of its mappings with "CRYPT-".
  if (uuid.text && uuid.text->starts_with("CRYPT-")) return true;
  if (auto parent = PartitionParent(name)) return false;  // a plain partition holds no mapping
  for (const auto& m : Slaves(name))
    if (AnyCrypt(m, depth + 1)) return true;
  return false;
}

core::Result<std::string> RootFsUuidByLink(const std::string& device) {
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> links;
  for (fs::directory_iterator it(utils::HostPath("/dev/disk/by-uuid"), ec), end; !ec && it != end;
       it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    links.emplace_back(it->path().filename().string(), target.filename().string());
  }
  std::sort(links.begin(), links.end());
  for (const auto& [uuid, target] : links)
    if (target == device) return core::AsciiLower(uuid);
  return core::Fail("no link");
}

struct Probe {
  blkid_probe p = nullptr;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  explicit Probe(blkid_probe q) : p(q) {}
  ~Probe() {
    if (p) blkid_free_probe(p);
  }
};

core::Result<std::string> RootFsUuidByProbe(const std::string& device) {
  auto path = utils::HostPath("/dev/" + device);
  Probe pr(blkid_new_probe_from_filename(path.c_str()));
  if (!pr.p) return core::Fail(core::SysError("probe", path, errno));
  blkid_probe_enable_superblocks(pr.p, 1);
  blkid_probe_set_superblocks_flags(pr.p, BLKID_SUBLKS_UUID);
  if (blkid_do_safeprobe(pr.p) != 0) return core::Fail(core::Errorf("probe {}: no file system", path));
  const char* value = nullptr;
  size_t len = 0;
  if (blkid_probe_lookup_value(pr.p, "UUID", &value, &len) != 0 || !value)
    return core::Fail(core::Errorf("probe {}: no UUID", path));
  return core::AsciiLower(value);
}

}  // namespace

void SetRootOnlyReader(RootOnlyReader reader) {
  std::lock_guard lock(rootOnlyMu);
  rootOnly = std::move(reader);
}

std::optional<std::string> ReadRootOnly(const std::string& absolute) {
  RootOnlyReader reader;
  {
    std::lock_guard lock(rootOnlyMu);
    reader = rootOnly;
  }
  if (!reader) return std::nullopt;
  return reader(absolute);
}

// Gives the bare kernel name of the device mounted at "/", such as dm-1, in the form that
// BlockDir, UnderlyingDisks and AnyCrypt expect.
core::Result<std::string> RootBlockDevice() {
  auto mi = ReadHost("/proc/self/mountinfo");
  if (!mi.text) return core::Fail(mi.text.error());
  auto root = detail::ParseRootMount(*mi.text);
  if (!root) return core::Fail("no file system is mounted at /");
  std::error_code ec;
  // Ordinary block devices are found by number; file systems that report an
  // anonymous device number (btrfs, overlays) by their mount source.
  auto byNumber = utils::HostPath("/sys/dev/block/" + root->majMin);
  if (fs::exists(byNumber, ec)) {
    // /sys/dev/block/253:1 is a symlink to the device's directory, and the last part of the
    // resolved path is the kernel name, here dm-1.
    auto real = fs::canonical(byNumber, ec);
    if (!ec) return real.filename().string();
  }
  if (root->source.starts_with("/dev/")) {
    auto dev = utils::HostPath(root->source);
    auto real = fs::canonical(dev, ec);
    // /dev/mapper/vg-root resolves to a node such as /dev/dm-1, which gives dm-1. If the node
    // can't be resolved, the last part of the source is tried as it stands; the sysfs check below
    // then rejects a name like vg-root that is no kernel device.
    std::string name = ec ? fs::path(root->source).filename().string() : real.filename().string();
    if (fs::exists(BlockDir(name), ec)) return name;
  }
  return core::Fail(core::Errorf("no block device holds / ({} {})", root->majMin, root->source));
}

core::Result<std::vector<std::string>> UnderlyingDisks(const std::string& name) {
  std::error_code ec;
  // The name becomes part of a path, so a slash is refused. The existence check matters too:
  // CollectDisks would find neither a parent nor members for an unknown name and report it as a
  // disk.
  if (name.empty() || name.find('/') != std::string::npos || !fs::exists(BlockDir(name), ec))
    return core::Fail(core::Errorf("no block device '{}'", name));
  std::vector<std::string> out;
  CollectDisks(name, out, 0);
  return out;
}

core::Result<std::string> ReadBiosUuid() {
  auto raw = ReadHost("/sys/class/dmi/id/product_uuid");
  if (raw.text) {
    if (auto u = detail::UsableBiosUuid(*raw.text)) return *u;
    LOG_DEBUG(Log(), "product_uuid is a placeholder, using the machine id");
  }
  auto guid = utils::GetMachineGuid();
  if (!guid) {
    // With both sources unusable, a failed firmware read is the error reported. If that read
    // worked but held a placeholder, the machine id's error is returned instead.
    if (!raw.text) return core::Fail(raw.text.error());
    return core::Fail(guid.error());
  }
  return *guid;
}

core::Result<std::string> Manager::Hostname() const {
  // The kernel's own record, which a fixture tree can provide.
  auto file = ReadHost("/proc/sys/kernel/hostname");
  if (file.text) {
    auto name = core::Trim(*file.text);
    if (!name.empty()) return name;
  }
  return core::HostName();
}

core::Result<CpuInfo> Manager::GetCpuInfo() const {
  // BoundedQuery can give up while the query is still running. The lambdas passed to it in this
  // file capture nothing, so an abandoned one never touches a Manager that may be gone by then.
  return BoundedQuery<CpuInfo>(
      []() -> core::Result<CpuInfo> {
        auto r = ReadHost("/proc/cpuinfo");
        if (!r.text) return core::Fail(r.text.error());
        auto info = detail::ParseCpuInfo(*r.text);
        if (!info) {
          LOG_ERROR(Log(), "CpuInfo: no data");
          return CpuInfo{};
        }
        return *info;
      },
      timeout_);
}

core::Result<OsInfo> Manager::GetOsInfo() const {
  return BoundedQuery<OsInfo>(
      []() -> core::Result<OsInfo> {
        auto r = ReadHost("/etc/os-release");
        // Only absence leads to the second file. An /etc/os-release that exists but can't be read
        // is reported as an error, not hidden behind the vendor copy. If both are absent, the
        // result is an empty OsInfo with success.
        if (!r.text && r.missing) r = ReadHost("/usr/lib/os-release");
        std::optional<OsInfo> os;
        if (r.text) {
          os = detail::ParseOsRelease(*r.text);
        } else if (!r.missing) {
          return core::Fail(r.text.error());
        }
        if (!os) {
          LOG_ERROR(Log(), "OsInfo: no data");
          return OsInfo{};
        }
        return *os;
      },
      timeout_);
}

core::Result<uint64_t> Manager::Memory() const {
  return BoundedQuery<uint64_t>(
      []() -> core::Result<uint64_t> {
        auto r = ReadHost("/proc/meminfo");
        if (!r.text) return core::Fail(r.text.error());
        auto total = detail::ParseMemTotal(*r.text);
        if (!total) {
          LOG_ERROR(Log(), "Memory: no data");
          return uint64_t{0};
        }
        return *total;
      },
      timeout_);
}

core::Result<HwIdInfo> Manager::GetHwIdInfo() const {
  return BoundedQuery<HwIdInfo>(
      []() -> core::Result<HwIdInfo> {
        HwIdInfo hw;
        auto sn = ReadHost("/sys/class/dmi/id/product_serial");
        if (sn.text) hw.SN = core::Trim(*sn.text);
        auto uuid = ReadBiosUuid();
        if (uuid) hw.Uuid = *uuid;
        if (hw.SN.empty() && hw.Uuid.empty()) {
          LOG_ERROR(Log(), "HwIdInfo: no data");
          return HwIdInfo{};
        }
        return hw;
      },
      timeout_);
}

// Returns the moment of boot in seconds since 1970, not the time elapsed since then. A btime of
// 1734230000 comes back unchanged, and repeated calls agree.
core::Result<uint64_t> Manager::Uptime() const {
  return BoundedQuery<uint64_t>(
      []() -> core::Result<uint64_t> {
        auto r = ReadHost("/proc/stat");
        if (!r.text) return core::Fail(r.text.error());
        auto boot = detail::ParseBootTime(*r.text);
        if (!boot) {
          LOG_ERROR(Log(), "Uptime: no data");
          return uint64_t{0};
        }
        return *boot;
      },
      timeout_);
}

core::Result<StorageInfo> Manager::GetStorageInfo() const {
  return BoundedQuery<StorageInfo>(
      []() -> core::Result<StorageInfo> {
        auto root = utils::HostPath("/");
        struct statvfs st {};
        if (::statvfs(root.c_str(), &st) != 0) return core::Fail(core::SysError("statvfs", root, errno));
        // f_blocks and f_bfree are counted in f_frsize units; f_bsize stands in when that is zero.
        // With 4096-byte units, 1000 blocks and 250 free, Total is 4096000 and Usage 3072000.
        // f_bfree includes blocks reserved for root, so those don't count as used.
        const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
        StorageInfo s;
        s.Total = static_cast<int64_t>(st.f_blocks) * unit;
        s.Usage = s.Total - static_cast<int64_t>(st.f_bfree) * unit;
        return s;
      },
      timeout_);
}

core::Result<bool> Manager::IsDiskEncrypted() const {
  return BoundedQuery<bool>(
      []() -> core::Result<bool> {
        auto dev = RootBlockDevice();
        if (!dev) {
          // No block device under / (containers, network roots): nothing to encrypt.
          LOG_INFO(Log(), "IsDiskEncrypted: no data");
          return false;
        }
        return AnyCrypt(*dev, 0);
      },
      timeout_);
}

core::Result<std::string> Manager::PrimaryIP() const {
  return BoundedQuery<std::string>(
      []() -> core::Result<std::string> {
        auto route = ReadHost("/proc/net/route");
        // An unreadable route table is a failure, while a readable one without a default route
        // ends as "" with success.
        if (!route.text) return core::Fail(route.text.error());
        auto ifaces = detail::DefaultRouteInterfaces(*route.text);
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
          const core::Error cause = core::SysError("getifaddrs", "", errno);
          return core::Fail(core::Wrapf("Failed to get Primary IP, {}", cause));
        }
        // Frees the list on each exit from here on, including an exception while `addrs` grows.
        std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> own(list, &::freeifaddrs);
        std::vector<detail::IfAddr> addrs;
        // getifaddrs gives one entry per address, so an interface can appear several times. The
        // order is kept because ChoosePrimaryIp picks by it. Entries without an address, or of
        // another family, go in with an empty `ipv4`.
        for (auto* a = list; a; a = a->ifa_next) {
          detail::IfAddr x;
          x.iface = a->ifa_name ? a->ifa_name : "";
          x.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
          if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char buf[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) x.ipv4 = buf;
          } else if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
              char buf[INET_ADDRSTRLEN] = {};
              if (::inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf)) x.ipv4 = buf;
            }
          }
          addrs.push_back(std::move(x));
        }
        return detail::ChoosePrimaryIp(addrs, ifaces);
      },
      timeout_);
}

core::Result<std::string> Manager::GetSystemVolumeUuid() const {
  auto dev = RootBlockDevice();
  if (!dev) {
    // The underlying reason goes to the debug log alone; callers get a fixed message without a
    // cause.
    LOG_DEBUG(Log(), "GetSystemVolumeUuid: {}", dev.error());
    return core::Fail(core::Errorf("Cannot find system volume '{}'", "/"));
  }
  // The links come first because they need no access to the device. The superblock is read only
  // when no link names it.
  if (auto byLink = RootFsUuidByLink(*dev)) return *byLink;
  auto probed = RootFsUuidByProbe(*dev);
  if (!probed) {
    const core::Error& cause = probed.error();
    return core::Fail(core::Wrapf("Cannot find system volume '{}': {}", "/", cause));
  }
  return *probed;
}

}  // namespace sys
