// The hardware facts of the device signature that only root may read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "privhelper/rules.h"

namespace privhelper {
namespace {

// The facts are short; more than this is not a firmware field.
std::optional<std::string> readShort(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out(kMaxText, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

bool isDiskName(std::string_view d) {
  if (d.empty() || d.size() > 32) return false;
  for (char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

core::Result<std::vector<HardwareFact>> ReadFacts(const ReadHardware& request, const ServerOptions& options) {
  if (!request.disk.empty() && !isDiskName(request.disk))
    return core::Fail(core::Wrapf("{}: not a disk name", ErrorRefused()));
  std::vector<std::string> files = {"/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/product_serial",
                                    "/sys/class/dmi/id/board_serial", "/sys/class/dmi/id/chassis_serial"};
  if (!request.disk.empty()) files.push_back("/sys/class/block/" + request.disk + "/device/vpd_pg80");
  std::string root = options.hostRoot;
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<HardwareFact> out;
  for (auto& f : files) {
    // The disk's folder is a link into /sys/devices: only the last part may not be one.
    auto value = readShort(root + f);
    out.push_back({std::move(f), std::move(value)});
  }
  return out;
}

}  // namespace privhelper
