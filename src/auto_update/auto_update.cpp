#include "auto_update/auto_update.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "activity/activity.h"
#include "auto_update/auto_update_internal.h"
#include "core/env.h"
#include "core/version.h"
#include "utils/utils.h"

namespace auto_update {

PLENX_COMPONENT_LOGGER(Log, "lib_auto_update")

namespace {

// Splits at white space only; quotes mean nothing here, so a command word that itself holds a
// blank cannot be expressed.
std::vector<std::string> splitBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Eight hex digits, as the head of a random (version 4) UUID's text.
core::Result<std::string> randomName() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return core::Fail("random source failed");
  return fmt::format("installer-{:02x}{:02x}{:02x}{:02x}{}", b[0], b[1], b[2], b[3], kInstallerSuffix);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The packages this process downloaded itself: only those are taken from
// the folder again. Another file there, whoever left it, is never run.
std::mutex ownMu;
std::set<std::string> ownDownloads;  // guarded by ownMu

bool isOwnDownload(const std::string& path) {
  std::lock_guard lock(ownMu);
  return ownDownloads.contains(path);
}

// Best effort: the error_code form does not throw for a file system error, and the outcome is
// dropped.
void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The signature published next to the package, fetched with the same
// limits and a small cap, removed once read.
core::Result<std::string> fetchSignature(const std::string& path, const std::string& url,
                                         const Settings& settings, std::stop_token stop) {
  const std::string sigPath = path + ".sig";
  if (auto s = downloadFile(sigPath, signatureUrl(url), settings, stop, settings.sigMaxBytes); !s)
    return core::Fail(core::Wrapf("signature not available: {}", s.error()));
  auto sig = utils::ReadFileToBytes(sigPath);
  // Removed before the read is judged, so a failed read leaves no signature file in the installers
  // folder either.
  removeFile(sigPath);
  if (!sig) return core::Fail(sig.error());
  return std::move(*sig);
}

}  // namespace

namespace {
std::mutex starterMu;
InstallerStarter installerStarter;  // guarded by starterMu
}  // namespace

void SetInstallerStarter(InstallerStarter starter) {
  std::lock_guard lock(starterMu);
  installerStarter = std::move(starter);
}

Settings LoadSettings() {
  Settings s;
  s.installer = defaultInstaller();
  if (auto v = core::GetEnv("PLENX_INSTALLER")) {
    auto words = splitBlanks(*v);
    if (!words.empty()) s.installer = std::move(words);
  }
  core::MillisFromEnv("PLENX_DOWNLOAD_STALL_MS", s.stallWindow, 1);
  core::MillisFromEnv("PLENX_DOWNLOAD_DEADLINE_MS", s.deadline, 1);
  if (auto n = core::EnvNumber("PLENX_DOWNLOAD_MAX_BYTES", 1)) s.maxBytes = *n;
  // 0 is a floor too: only a full file system stops the download.
  if (core::GetEnv("PLENX_DOWNLOAD_FREE_FLOOR") == "0") s.freeFloor = 0;
  else if (auto n = core::EnvNumber("PLENX_DOWNLOAD_FREE_FLOOR", 1)) s.freeFloor = *n;
  if (auto v = core::EnvOr("PLENX_UPGRADE_KEY", ""); !v.empty()) s.signingKey = v;
  s.arch = machineArch();
  return s;
}

int64_t buildNumber(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so a single leading plus is dropped: "+164" gives
  // 164, while "++164" gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

core::Result<std::string> getMd5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::SysError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return core::Fail("md5 is not available");
  std::vector<char> buf(64 * 1024);
  // The last read usually comes up short and sets the fail bit, yet gcount still tells how much
  // arrived, so the bytes are hashed before the loop tests the stream again. A file of 150000
  // bytes is hashed as 65536, 65536 and 18928.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail as well; only bad means a real read error.
  if (in.bad()) return core::Fail(core::SysError("read", path, errno));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return core::Fail("md5 failed");
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

core::Result<std::string> getFile(const protocol::DeviceUpgrade& message, const Settings& settings,
                                  std::stop_token stop) {
  auto folder = utils::GetDataFolder("installers");
  if (!folder) return core::Fail(folder.error());
  // Also when it is there: it gets its list again.
  makeInstallersFolder(*folder);

  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) files.push_back(it->path());
  }
  if (ec) return core::Fail(core::Errorf("open {}: {}", *folder, ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (!isOwnDownload(f.string())) continue;
    auto md5 = getMd5(f.string());
    if (md5 && *md5 == message.Checksum) {
      LOG_INFO(Log(), "md5 of '{}' match, use it", f.string());
      return f.string();
    }
  }

  auto name = randomName();
  if (!name) return core::Fail(name.error());
  auto target = utils::GetDataFolder("installers/" + *name);
  if (!target) return core::Fail(target.error());
  const std::string& path = *target;
  LOG_INFO(Log(), "No md5-matched file exists, download from '{}' to '{}'",
           protocol::MaskUrl(message.Url), path);
  if (auto s = downloadFile(path, message.Url, settings, stop); !s) return core::Fail(s.error());
  auto md5 = getMd5(path);
  if (!md5) return core::Fail(md5.error());
  if (*md5 != message.Checksum)
    return core::Fail(
        core::Errorf("file checksum not match for '{}': '{}' != '{}'", path, *md5, message.Checksum));
  std::lock_guard lock(ownMu);
  ownDownloads.insert(path);
  return path;
}

core::Status update(const protocol::DeviceUpgrade& message, const Settings& settings,
                    std::stop_token stop) {
  const std::string_view version = core::kAgentVersion;
  if (const size_t dash = version.find('-');
      dash != std::string_view::npos && version.find('-', dash + 1) == std::string_view::npos) {
    const int64_t current = buildNumber(version.substr(dash + 1));
    const int64_t offered = buildNumber(message.BuildNumber);
    if (current == offered) {
      LOG_INFO(Log(), "deviceUpgrade version is the same as current version {}", message.BuildNumber);
      return {};
    }
    LOG_INFO(Log(), "deviceUpgrade from '{}' to '{}'", current, offered);
  }
  auto path = getFile(message, settings, stop);
  if (!path) {
    LOG_ERROR(Log(), "getFile failed, {}", path.error());
    return core::Fail(path.error());
  }
  // The cloud's word is not enough to run code as root: the publisher's
  // signature when a key is installed, then the package's own fields. The
  // file is held from here, so what was checked is what the installer gets.
  core::Status checked = holdPackage(*path);
  // Only a key that is plainly not there turns the check off.
  std::error_code keyEc;
  (void)std::filesystem::status(settings.signingKey, keyEc);
  std::string signature;
  if (checked && keyEc != std::errc::no_such_file_or_directory) {
    auto sig = fetchSignature(*path, message.Url, settings, stop);
    checked = sig ? checkSignature(*path, *sig, settings.signingKey) : core::Status(core::Fail(sig.error()));
    if (sig) signature = std::move(*sig);
  }
  if (checked) checked = checkControl(*path, settings.arch);
  if (!checked) {
    LOG_ERROR(Log(), "Package check failed for '{}': {}", *path, checked.error());
    releasePackage(*path);
    removeFile(*path);
    return checked;
  }
  auto resultFile = utils::GetDataFolder(kResultFile);
  if (!resultFile) return core::Fail(resultFile.error());
  LOG_INFO(Log(), "RunInstaller '{}'", *path);
  InstallerStarter starter;
  {
    std::lock_guard lock(starterMu);
    starter = installerStarter;
  }
  if (auto s = starter ? starter(*path, signature) : RunInstaller(*path, settings.installer, *resultFile); !s) {
    LOG_ERROR(Log(), "RunInstaller failed for '{}'", *path);
    releasePackage(*path);
    return s;
  }
  return {};
}

core::Status Update(const protocol::DeviceUpgrade& message, std::stop_token stop) {
  return update(message, LoadSettings(), stop);
}

core::Result<InstallResult> parseResult(std::string_view text) {
  InstallResult r;
  // Cuts the next line off the front of `text`, which it changes through the reference, so the
  // order of calls matters: status, package, then whatever is left as output. The last line needs
  // no newline.
  auto line = [&text]() {
    const size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return l;
  };
  const std::string_view first = line();
  // A missing prefix leaves this empty and is refused below. "exit 100" gives "100"; "exit -1" is
  // refused as well, so a parsed status is never negative and -1 keeps its meaning of no status.
  const std::string_view number = first.starts_with("exit ") ? first.substr(5) : std::string_view();
  // Windows' statuses are 32-bit numbers (1603, 3010).
  if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string_view::npos)
    return core::Fail(core::Errorf("not an installer result: '{}'", first));
  // At most ten digits get here, which fit in 64 bits, so the 0 for unreadable text cannot be
  // mistaken for success.
  r.status = buildNumber(number);
  // Without a package line nothing is consumed, and the whole rest counts as output.
  if (text.starts_with("package ")) r.package = std::string(line().substr(8));
  r.output = std::string(text);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r;
}

void ReportLastUpgrade(std::stop_token stop) {
  auto file = utils::GetDataFolder(kResultFile);
  if (!file) return;
  auto taken = takeResult(*file, stop);
  if (!taken) return;  // no installer ran since the last start, or the wait was stopped
  const auto& result = *taken;
  if (!result) {
    LOG_ERROR(Log(), "upgrade result unreadable: {}", result.error());
    return;
  }
  if (installSucceeded(result->status)) {
    LOG_INFO(Log(), "upgrade installed '{}'", result->package);
    return;
  }
  // The event carries the status and the installer's last words; the log
  // keeps its whole tail.
  std::string reason = result->status < 0 ? std::string("the installer ended without an exit status")
                                           : fmt::format("the installer exited with status {}", result->status);
  const std::string& out = result->output;
  const size_t lastStart = out.rfind('\n');
  const std::string last = out.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
  if (!last.empty()) reason += ": " + last;
  std::string tail = out;
  std::replace(tail.begin(), tail.end(), '\n', '|');
  LOG_ERROR(Log(), "upgrade failed: {} (installer output: {})", reason, tail);
  activity::AddAgentUpgradeFailed(reason);
}

}  // namespace auto_update
