#pragma once
// What the benches share: the median of a round's ratios and a fixture
// accounts root that the real shadow-utils can change.
#include <algorithm>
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
