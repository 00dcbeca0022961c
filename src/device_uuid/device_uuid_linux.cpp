// Disks and network interfaces from sysfs (and udev's database) under the
// host root.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/text.h"
#include "device_uuid/device_uuid.h"
#include "system/system.h"
#include "utils/utils.h"

namespace device_uuid {
namespace {

namespace fs = std::filesystem;

// Gives nullopt when the file cannot be opened, but an empty string when it opens and holds
// nothing, so callers that need content must test for it.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trailing spaces stay: a serial padded with blanks is returned with its padding, and stored
// signatures are compared in that exact form.
std::string StripNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The serial of whole disk `disk`, from the first source that has one.
std::optional<std::string> DiskSerial(const std::string& disk) {
  const std::string dir = utils::HostPath("/sys/class/block/" + disk);
  for (const char* rel : {"/device/serial", "/serial"}) {
    if (auto s = Slurp(dir + rel); s && !Blank(*s)) return StripNewline(*s);
  }
  if (auto dev = Slurp(dir + "/dev")) {
    auto majMin = StripNewline(*dev);
    if (auto db = Slurp(utils::HostPath("/run/udev/data/b" + majMin))) {
      std::istringstream lines(*db);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("E:ID_SERIAL_SHORT=") && line.size() > 18) return line.substr(18);
    }
  }
  // SCSI unit serial number page: 4-byte header, then the serial.
  // root's alone: an agent that gave up root asks its account helper.
  auto pg = Slurp(dir + "/device/vpd_pg80");
  if (!pg) pg = sys::ReadRootOnly("/sys/class/block/" + disk + "/device/vpd_pg80");
  if (pg && pg->size() > 4) {
    size_t len = std::min<size_t>(static_cast<unsigned char>((*pg)[3]), pg->size() - 4);
    auto s = StripNewline(pg->substr(4, len));
    if (!Blank(s)) return s;
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<std::string>> GetSystemVolumeDisks() {
  auto dev = sys::RootBlockDevice();
  if (!dev) return core::Fail(dev.error());
  auto disks = sys::UnderlyingDisks(*dev);
  if (!disks) return core::Fail(disks.error());
  // Turning an empty list into an error is what lets GetSystemVolumeDiskUuid call front() without
  // a check.
  if (disks->empty()) return core::Fail(core::Errorf("system volume {} lies on no disk", *dev));
  return disks;
}

core::Result<std::string> GetSystemVolumeDiskUuid() {
  auto disks = GetSystemVolumeDisks();
  if (!disks) return core::Fail(disks.error());
  const std::string devicePath = "/dev/" + disks->front();
  // Only the first disk counts, even when the root file system spans several.
  auto serial = DiskSerial(disks->front());
  if (!serial) return core::Fail(core::Errorf("Cannot find disk {}", devicePath));
  return *serial;
}

core::Result<std::vector<std::string>> GetMacAddrs() {
  constexpr unsigned kIffLoopback = 0x8;
  const std::string netDir = utils::HostPath("/sys/class/net");
  std::error_code ec;
  fs::directory_iterator it(netDir, ec);
  if (ec) return core::Fail(core::SysError("list interfaces", netDir, ec.value()));
  std::vector<std::pair<long, std::string>> found;  // (ifindex, address)
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::Fail(core::SysError("list interfaces", netDir, ec.value()));
    const std::string dir = it->path().string();
    auto flagsText = Slurp(dir + "/flags").value_or("0");
    unsigned flags = 0;
    const std::string flagsLine = StripNewline(flagsText);
    std::string_view f = flagsLine;
    if (f.starts_with("0x")) f.remove_prefix(2);
    std::from_chars(f.data(), f.data() + f.size(), flags, 16);
    // Loopback and all-zero addresses are alike on every machine, so they
    // would make any two signatures share a MAC.
    if (flags & kIffLoopback) continue;
    const std::string addr = core::AsciiLower(StripNewline(Slurp(dir + "/address").value_or("")));
    if (addr.find_first_not_of("0:") == std::string::npos) continue;
    long index = 0;
    auto idx = StripNewline(Slurp(dir + "/ifindex").value_or("0"));
    std::from_chars(idx.data(), idx.data() + idx.size(), index);
    found.emplace_back(index, addr);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [i, a] : found) out.push_back(std::move(a));
  return out;
}

}  // namespace device_uuid
