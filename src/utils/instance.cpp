// What the data folder's guard does the same way on every platform.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/instance.h"

namespace utils {
namespace {

// ".NAME.tmp-" and eight characters of [0-9a-z], as the rewrite names them.
bool isRewriteTemp(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2) return false;
  const std::string_view tail = name.substr(at + 5);
  if (tail.size() != 8) return false;
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

int RemoveStaleTempFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || !isRewriteTemp(it->path().filename().string())) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace utils
