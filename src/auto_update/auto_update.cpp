#include "auto_update/auto_update.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "auto_update/auto_update_internal.h"
#include "core/version.h"
#include "utils/utils.h"

namespace auto_update {

PLENX_COMPONENT_LOGGER(Log, "lib_auto_update")

namespace {

constexpr std::string_view kInstallerSuffix = ".deb";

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

}  // namespace

Settings LoadSettings() {
  Settings s;
  if (const char* v = std::getenv("PLENX_INSTALLER")) {
    auto words = splitBlanks(v);
    if (!words.empty()) s.installer = std::move(words);
  }
  if (const char* v = std::getenv("PLENX_DOWNLOAD_STALL_MS")) {
    long long ms = 0;
    const std::string_view t(v);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    if (ec == std::errc() && end == t.data() + t.size() && ms > 0)
      s.stallWindow = std::chrono::milliseconds(ms);
  }
  return s;
}

int64_t buildNumber(std::string_view text) {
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
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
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
  if (!utils::IsDirExist(*folder)) (void)::mkdir(folder->c_str(), 0755);

  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) files.push_back(it->path());
  }
  if (ec) return core::Fail(core::Errorf("open {}: {}", *folder, ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto md5 = getMd5(f.string());
    if (md5 && *md5 == message.Checksum) {
      LOG_INFO(Log(), "md5 of '{}' match, use it", f.string());
      return f.string();
    }
  }

  auto name = randomName();
  if (!name) return core::Fail(name.error());
  const std::string path = *folder + "/" + *name;
  LOG_INFO(Log(), "No md5-matched file exists, download from '{}' to '{}'",
           protocol::MaskUrl(message.Url), path);
  if (auto s = downloadFile(path, message.Url, settings, stop); !s) return core::Fail(s.error());
  auto md5 = getMd5(path);
  if (!md5) return core::Fail(md5.error());
  if (*md5 != message.Checksum)
    return core::Fail(
        core::Errorf("file checksum not match for '{}': '{}' != '{}'", path, *md5, message.Checksum));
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
  LOG_INFO(Log(), "RunInstaller '{}'", *path);
  if (auto s = RunInstaller(*path, settings.installer); !s) {
    LOG_ERROR(Log(), "RunInstaller failed for '{}'", *path);
    return s;
  }
  return {};
}

core::Status Update(const protocol::DeviceUpgrade& message, std::stop_token stop) {
  return update(message, LoadSettings(), stop);
}

}  // namespace auto_update
