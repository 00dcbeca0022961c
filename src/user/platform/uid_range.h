#pragma once
// The ordinary-account range of a login.defs file, shared by the agent and
// the PAM module (which links nothing of the agent's account code).
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace user::platform {

struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};

// UID_MIN/UID_MAX of the file at `path`; the shadow-utils defaults for a
// missing file or line.
inline UidRange ReadUidRange(const std::string& path) {
  UidRange range;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long value = 0;
    if (!(fields >> key) || key.starts_with('#')) continue;
    if (!(fields >> value)) continue;
    if (key == "UID_MIN") range.min = static_cast<uid_t>(value);
    if (key == "UID_MAX") range.max = static_cast<uid_t>(value);
  }
  return range;
}

}  // namespace user::platform
