// Starting the package installer for the agent: only on a copy the helper
// made itself, in its own folder, so the agent cannot swap the file between
// the checks and the run; checked as the agent checks it, and more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "auto_update/auto_update_internal.h"
#include "core/unique_fd.h"
#include "core/version.h"
#include "privhelper/rules.h"

namespace privhelper {
namespace {

using namespace std::chrono_literals;

// Puts ErrorRefused in front of the reason, which is how Serve tells a broken rule from a failed
// system call and logs it.
core::Error refused(std::string_view why) { return core::Wrapf("{}: {}", ErrorRefused(), why); }

// "installer-" and eight lower-case hex digits, as the agent names its downloads.
bool isInstallerName(std::string_view n) {
  constexpr std::string_view head = "installer-";
  const std::string_view tail = auto_update::kInstallerSuffix;
  // The exact length comes first, so the head and suffix cannot overlap and the slice below is
  // just the eight digits. "installer-0a1b2c3d" plus the suffix passes; "installer-0A1B2C3D" plus
  // the suffix does not.
  if (n.size() != head.size() + 8 + tail.size() || !n.starts_with(head) || !n.ends_with(tail)) return false;
  for (char c : n.substr(head.size(), 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "major.minor.hotfix-build", all decimal; anything else has no order.
std::optional<std::array<uint64_t, 4>> versionOf(std::string_view v) {
  std::array<uint64_t, 4> parts{};
  const char seps[] = {'.', '.', '-', '\0'};
  for (int i = 0; i < 4; ++i) {
    // For an unsigned target from_chars takes no sign or blank and reports overflow through ec.
    // "1.2.3-45" becomes {1, 2, 3, 45}; "1.2.3" stops after the third number, because a '-' must
    // follow it.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parts[i]);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    v.remove_prefix(static_cast<size_t>(end - v.data()));
    if (i < 3) {
      if (v.empty() || v.front() != seps[i]) return std::nullopt;
      v.remove_prefix(1);
    }
  }
  // Leftover text would make the order unclear, so "1.2.3-45x" is rejected, not read as build 45.
  if (!v.empty()) return std::nullopt;
  return parts;
}

// A folder that already exists is accepted here and then judged by what it is.
core::Status ownFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(core::SysError("mkdir", path, errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  // lstat does not follow a link, so a link to a folder fails the directory test. A mode such as
  // 0750 fails too, since 0750 & 077 leaves 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return core::Fail(refused("the staging folder is not the helper's alone"));
  return {};
}

// Copies the regular file at `from` (never through a link) to a new `to`.
core::Status copyPackage(const std::string& from, const std::string& to, int64_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a named pipe. The type is then read from the open
  // descriptor, so it describes the very file being copied.
  core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return core::Fail(core::SysError("open", from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::Fail(core::SysError("stat", from, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(refused("the package is not a regular file"));
  // Turns away an oversized file before any copying; the loop counts again because the file can
  // still grow.
  if (st.st_size > maxBytes) return core::Fail(refused("the package is larger than any accepted"));
  (void)::unlink(to.c_str());
  // With O_EXCL an entry that reappears after the unlink makes the open fail, so nothing is
  // written into an existing file.
  core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return core::Fail(core::SysError("create", to, errno));
  char buf[64 * 1024];
  int64_t total = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SysError("read", from, errno));
    if (n == 0) break;
    total += n;
    // Tested before the write, so the copy never holds more than maxBytes.
    if (total > maxBytes) return core::Fail(refused("the package grew while it was copied"));
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return core::Fail(core::SysError("write", to, errno));
      off += w;
    }
  }
  // Write errors the kernel had held back surface here, before the copy is checked and run.
  if (::fsync(out.get()) != 0) return core::Fail(core::SysError("fsync", to, errno));
  return {};
}

core::Status checkVersion(const std::string& path) {
  auto fields = auto_update::runCapture({"dpkg-deb", "--field", path, "Version"}, 60s);
  if (!fields) return core::Fail(core::Wrapf("'{}' is not a readable package: {}", path, fields.error()));
  // dpkg-deb ends its output with a newline, which versionOf would reject.
  std::string text = *fields;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto offered = versionOf(text);
  const auto installed = versionOf(core::kAgentVersion);
  if (!offered || !installed) return core::Fail(refused("the package's version has no order"));
  // Arrays compare from the left as numbers: 1.10.0-1 is newer than 1.9.9-50 because 10 > 9. An
  // equal version passes, so the same one can be installed again.
  if (*offered < *installed)
    return core::Fail(refused(fmt::format("version {} is older than the installed {}", text, core::kAgentVersion)));
  return {};
}

// Every check reads `copy`, never request.path, which the agent can still change.
core::Status checkAndStart(const StartInstaller& request, const ServerOptions& options,
                           const auto_update::Settings& settings, const std::string& copy) {
  // Any other error, such as a denied permission, leaves the signature check on.
  std::error_code keyEc;
  (void)std::filesystem::status(settings.signingKey, keyEc);
  // Only a key that is plainly not there turns the check off, as for the agent.
  if (keyEc != std::errc::no_such_file_or_directory) {
    if (request.signature.empty()) return core::Fail(refused("the package is not signed"));
    if (auto s = auto_update::checkSignature(copy, request.signature, settings.signingKey); !s)
      return core::Fail(core::Wrapf("{}: {}", ErrorRefused(), s.error()));
  }
  if (auto s = auto_update::checkControl(copy, settings.arch); !s)
    return core::Fail(core::Wrapf("{}: {}", ErrorRefused(), s.error()));
  if (auto s = checkVersion(copy); !s) return s;
  // HandOverInstallResult and WatchInstallResults look for this same file name; change it in all
  // three places together.
  return auto_update::RunInstaller(copy, settings.installer, options.stagingFolder + "/upgrade_result");
}

}  // namespace

core::Status StartPackage(const StartInstaller& request, const ServerOptions& options) {
  const std::filesystem::path path(request.path);
  const std::string name = path.filename().string();
  // The comparison is by path elements and resolves no "..", so a path that leaves the folder and
  // comes back is refused. Without the empty test, a bare file name would match an unset folder,
  // both parents being empty.
  if (options.installersFolder.empty() || path.parent_path() != std::filesystem::path(options.installersFolder) ||
      !isInstallerName(name))
    return core::Fail(refused("a package is taken only from the agent's installers folder"));
  if (auto s = ownFolder(options.stagingFolder); !s) return s;
  const auto settings = auto_update::LoadSettings();
  const std::string copy = options.stagingFolder + "/" + name;
  // A copy that failed halfway is removed, so no partial package stays behind.
  if (auto s = copyPackage(request.path, copy, settings.maxBytes); !s) {
    (void)::unlink(copy.c_str());
    return s;
  }
  auto started = checkAndStart(request, options, settings, copy);
  // A started installer was given this path, so the copy is removed only when a check or the start
  // failed.
  if (!started) (void)::unlink(copy.c_str());
  return started;
}

}  // namespace privhelper
