// Reading and writing whole files, over the calls of utils/os.h.
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/os.h"
#include "core/wipe.h"
#include "utils/os.h"
#include "utils/utils.h"

namespace utils {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) os::Close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

core::Status writeAll(int fd, std::string_view content, const std::string& filePath) {
  if (auto st = core::WriteAll(fd, content, filePath); !st)
    return core::Fail(core::Wrapf("Failed to write file '{}' ({})", filePath, st.error()));
  return core::Ok();
}

// A new name beside `filePath`, created exclusively with `perm` (the umask
// applies as it would to the file itself).
core::Result<std::pair<std::string, UniqueFd>> createTemp(const std::string& filePath, mode_t perm) {
  const size_t slash = os::LastSeparator(filePath);
  const std::string dir = slash == std::string::npos ? "" : filePath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[8];
    if (auto st = os::RandomBytes(rnd, sizeof rnd, filePath); !st) return core::Fail(st.error());
    std::string name = dir + "." + base + ".tmp-";
    for (unsigned char c : rnd) name += kDigits[c % 36];
    UniqueFd fd(os::CreateNew(name, perm));
    if (fd.Get() >= 0) return std::pair{std::move(name), std::move(fd)};
    // Named after the file it stands for, as a plain open would report it.
    if (errno != EEXIST) return core::Fail(core::SysError("open", filePath, errno));
  }
  return core::Fail(core::SysError("open", filePath + " (temporary)", EEXIST));
}

// A whole rewrite never leaves a half-written file behind: the content goes
// to a new file in the same folder, reaches the disk, and then takes the old
// one's place, so a crash at any point leaves the old or the new file.
core::Status replaceFile(const std::string& filePath, std::string_view content, mode_t perm) {
  auto temp = createTemp(filePath, perm);
  if (!temp) return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, temp.error()));
  auto& [name, fd] = *temp;
  core::Status st = writeAll(fd.Get(), content, filePath);
  if (st) st = os::KeepAttributes(fd.Get(), filePath);
  if (st && os::Sync(fd.Get()) != 0) st = core::Fail(core::SysError("sync", filePath, errno));
  if (st && os::Close(fd.Release()) != 0) st = core::Fail(core::SysError("close", filePath, errno));
  if (st) st = os::Replace(name, filePath);
  if (!st) os::Remove(name);
  return st;
}

}  // namespace

core::Result<std::string> ReadFileToBytes(const std::string& filePath) {
  UniqueFd fd(os::Open(filePath, kOpenReadOnly, 0));
  if (fd.Get() < 0) return core::Fail(core::SysError("open", filePath, errno));
  // Files read here hold keys (k2, the master key for a seed): the bytes go
  // straight into the result, and a buffer outgrown is wiped before it is
  // freed, so no other copy stays behind on the stack or the heap.
  std::string out(os::SizeHint(fd.Get()) + 1, '\0');
  size_t len = 0;
  while (true) {
    if (len == out.size()) {
      std::string bigger(out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), len);
      core::Wipe(out);
      out.swap(bigger);
    }
    const long n = os::Read(fd.Get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::Wipe(out);
      return core::Fail(core::SysError("read", filePath, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

core::Status WriteFile(const std::string& filePath, std::string_view content, OpenFlags flag, mode_t perm) {
  if (Has(flag, kOpenCreate | kOpenTruncate) && !Has(flag, kOpenAppend) && !Has(flag, kOpenExclusive))
    return replaceFile(filePath, content, perm);
  UniqueFd fd(os::Open(filePath, flag, perm));
  if (fd.Get() < 0) {
    const core::Error cause = core::SysError("open", filePath, errno);
    return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, cause));
  }
  if (auto st = writeAll(fd.Get(), content, filePath); !st) return st;
  if (os::Sync(fd.Get()) != 0) return core::Fail(core::SysError("sync", filePath, errno));
  if (os::Close(fd.Release()) != 0) return core::Fail(core::SysError("close", filePath, errno));
  return core::Ok();
}

}  // namespace utils
