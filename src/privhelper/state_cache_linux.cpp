#include "privhelper/state_cache.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/env.h"
#include "utils/utils.h"

namespace privhelper {
namespace {

// More names than one sign-in burst holds: start again rather than grow.
constexpr size_t kMostKept = 4096;

void stampOf(std::string& out, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fmt::format_to(std::back_inserter(out), "-;");
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_size,
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

std::string StateCache::Stamp() const {
  std::string root = core::EnvOr("PLENX_ACCOUNTS_ROOT", "/");
  if (root.back() != '/') root += '/';
  std::string out;
  for (const char* f : {"etc/passwd", "etc/shadow", "etc/group", "etc/gshadow", "etc/login.defs"}) stampOf(out, root + f);
  // The administrator-equivalent groups decide what "administrator" reads as.
  if (auto folder = utils::GetDataFolder()) stampOf(out, *folder + "/admin_groups.conf");
  return out;
}

std::optional<AccountState> StateCache::Find(const std::string& stamp, const std::string& name) {
  std::lock_guard lock(mu_);
  if (stamp != stamp_) {
    kept_.clear();
    stamp_ = stamp;
    return std::nullopt;
  }
  auto it = kept_.find(name);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

void StateCache::Keep(const std::string& stamp, const std::string& name, const AccountState& state) {
  std::lock_guard lock(mu_);
  if (stamp != stamp_) return;
  if (kept_.size() >= kMostKept) kept_.clear();
  kept_[name] = state;
}

}  // namespace privhelper
