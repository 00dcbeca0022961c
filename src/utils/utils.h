#pragma once
// The data folder, the one-file-per-key configuration store and the file
// operations every module shares. Any thread may call any of these.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"

namespace utils {

// How WriteFile opens its file, combined with |. A bare number is no
// OpenFlags, so every caller names what it asks for.
enum OpenFlags : unsigned {
  kOpenReadOnly = 0,
  kOpenWriteOnly = 0x1,
  kOpenCreate = 0x40,
  kOpenExclusive = 0x80,
  kOpenTruncate = 0x200,
  kOpenAppend = 0x400,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Has(OpenFlags set, OpenFlags f) { return (static_cast<unsigned>(set) & f) == f; }
// A whole rewrite: write-only, created, truncated.
inline constexpr OpenFlags kWriteFlags = kOpenWriteOnly | kOpenCreate | kOpenTruncate;

// $PROGRAMDATA (default /var/lib) + "/Quorith/PlenxIdentityAgent" [+ "/" + subfolder],
// cleaned ("." and ".." resolved, no doubled "/").
core::Result<std::string> GetDataFolder(std::string_view subfolder = "");

// Configuration values: the exact content of the file named after the key,
// cached for the life of the process once read.
core::Result<std::string> GetConfig(const std::string& name);
core::Status SetConfig(const std::string& name, const std::string& value);
// A setting written by hand: a whole number from 0 to `max`, trailing blanks
// and line breaks allowed; none for anything else.
std::optional<int64_t> ParseConfigNumber(std::string_view text, int64_t max);
// The bound of the offline_days setting.
inline constexpr int64_t kMaxOfflineDays = 100'000;

core::Result<std::string> ReadFileToBytes(const std::string& filePath);
// Decodes the file as JSON into `obj` (a core::json record).
template <typename T>
core::Status ReadFileToStruct(const std::string& filePath, T& obj) {
  auto content = ReadFileToBytes(filePath);
  if (!content) return core::Fail(content.error());
  return core::json::DecodeInto(*content, obj);
}
// Opens with `flag` and `perm`, writes all of `content`, flushes to stable
// storage and closes. Create and truncate without append or exclusive is a
// whole rewrite through a temporary file: a crash leaves the old file or the
// new one, never a truncated one.
core::Status WriteFile(const std::string& filePath, std::string_view content, OpenFlags flag = kWriteFlags,
                       mode_t perm = 0600);
bool IsFileExist(const std::string& path);
bool IsDirExist(const std::string& path);
core::Status SetFilePermForCredProvider(const std::string& filePath, mode_t perm);
// Windows: gives the data folder, and the vendor folder above it, their own
// access list (SYSTEM and Administrators only) when theirs grants more, and
// returns what each granted beyond it. Elsewhere nothing to do.
core::Result<std::vector<std::string>> SecureDataFolder(const std::string& folder);

// /etc/machine-id under $PLENX_HOST_ROOT as a lower-case 8-4-4-4-12 GUID.
core::Result<std::string> GetMachineGuid();
// CustomUUIDPrefix from /etc/quorith/PlenxIdentityAgentCustom.conf under the
// host root; empty when absent or on any failure (logged).
std::string GetCustomBiosUUIDPrefix();

// $PLENX_HOST_ROOT (default "/") joined with an absolute path.
std::string HostPath(std::string_view absolute);

// Test-only: empties the configuration cache.
void ResetConfigCacheForTest();

}  // namespace utils
