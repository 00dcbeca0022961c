#include "utils/utils.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "utils/utils_internal.h"

namespace utils {

PLENX_COMPONENT_LOGGER(Log, "lib_utils")

namespace internal {

// Works on the text alone and never looks at the disk, so links are not followed. "/a/./b//../c"
// becomes "/a/c", and an empty path becomes ".".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the root it is dropped, so "/../x" gives "/x"; in a
      // relative path it is kept, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string ExpandEnv(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = value.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(value.substr(i, open - i));
    std::string name(value.substr(open + 1, close - open - 1));
    const auto v = name.empty() ? std::nullopt : core::GetEnv(name.c_str());
    if (v) {
      out.append(*v);
      i = close + 1;
    } else {
      // Left as written; the closing "%" may open the next reference.
      out.push_back('%');
      out.append(name);
      i = close;
    }
  }
  out.append(value.substr(i));
  return out;
}

std::optional<std::string> FindConfLine(std::string_view content, std::string_view key) {
  size_t i = 0;
  while (i < content.size()) {
    size_t j = content.find('\n', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view line = content.substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The key must start the line and be followed directly by "=", so "key =x" does not match. The
    // length test also keeps the index in range. "key=" yields an empty string, not nullopt, and
    // "key=a=b" yields "a=b".
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace internal

namespace {

struct ConfigCache {
  std::mutex configLock;
  std::unordered_map<std::string, std::string> Configs;
};

ConfigCache& Cache() {
  static ConfigCache c;
  return c;
}

}  // namespace

std::optional<int64_t> ParseConfigNumber(std::string_view s, int64_t max) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

core::Result<std::string> GetConfig(const std::string& name) {
  auto& c = Cache();
  // Held through the read, so a slow first read can't put an old value over one that SetConfig has
  // just stored. Failures are not cached, and the next call tries the file again.
  std::lock_guard g(c.configLock);
  if (auto it = c.Configs.find(name); it != c.Configs.end()) return it->second;
  auto path = GetDataFolder(name);
  if (!path) return core::Fail(path.error());
  auto content = ReadFileToBytes(*path);
  if (!content) return core::Fail(content.error());
  c.Configs[name] = *content;
  return *content;
}

core::Status SetConfig(const std::string& name, const std::string& value) {
  auto& c = Cache();
  std::lock_guard g(c.configLock);
  auto path = GetDataFolder(name);
  if (!path) return core::Fail(path.error());
  // The file goes first: if the write fails, the cache keeps its earlier value.
  if (auto st = WriteFile(*path, value, kWriteFlags, 0600); !st) return st;
  c.Configs[name] = value;
  return core::Ok();
}

void ResetConfigCacheForTest() {
  auto& c = Cache();
  std::lock_guard g(c.configLock);
  c.Configs.clear();
}

std::string GetCustomBiosUUIDPrefix() {
  auto value = internal::ReadCustomPrefixValue();
  if (!value) return "";
  std::string upper = *value;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Matched in any letter case and only as the whole value; inside longer text the name is treated
  // as an ordinary environment reference.
  if (upper == "%QUORITHMACHINEGUID%") {
    auto guid = GetMachineGuid();
    if (!guid) {
      LOG_ERROR(Log(), "getMachineGuid failed, {}", guid.error());
      return "";
    }
    return *guid;
  }
  return internal::ExpandEnv(*value);
}

}  // namespace utils
