#pragma once
// What the benches share: the median of a round's ratios and a fixture
// accounts root that the real shadow-utils can change.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A round's figures in one line, each printed with `format`.
inline std::string List(const std::vector<double>& v, const char* format) {
  std::string out;
  char piece[32];
  for (double x : v) {
    std::snprintf(piece, sizeof piece, format, x);
    out += out.empty() ? piece : std::string(" ") + piece;
  }
  return out;
}

// The machine's one-minute load average, printed beside the figures.
inline double LoadNow() {
  double avg[1] = {0};
  return ::getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  std::filesystem::permissions(p, mode);
}

struct Account {
  std::string name;
  std::string fullName;
};

// An accounts root with root, the service account and one ordinary account
// each (uids from `firstUid`, group "users", enabled, not administrators).
inline void WriteAccounts(const std::filesystem::path& root, const std::vector<Account>& accounts, int firstUid) {
  namespace fs = std::filesystem;
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\nzezazezuvodezo:x:999:999::/nonexistent:/usr/sbin/nologin\n";
  std::string shadow = "root:*:19000:0:99999:7:::\nzezazezuvodezo:*:19000:0:99999:7:::\n";
  int uid = firstUid;
  for (const auto& [name, fullName] : accounts) {
    passwd += name + ":x:" + std::to_string(uid++) + ":100:" + fullName + ":/home/" + name + ":/bin/bash\n";
    shadow += name + ":$6$x$y:19000:0:99999:7:::\n";
  }
  WriteFile(root / "etc/passwd", passwd, fs::perms(0644));
  WriteFile(root / "etc/shadow", shadow, fs::perms(0600));
  WriteFile(root / "etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\nzezazezuvodezo:x:999:\n", fs::perms(0644));
  WriteFile(root / "etc/gshadow", "root:*::\nsudo:*::\nusers:*::\nzezazezuvodezo:!::\n", fs::perms(0600));
  WriteFile(root / "etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\n", fs::perms(0644));
}

}  // namespace bench
