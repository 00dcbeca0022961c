#include "pam/managed_list.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/account_name.h"
#include "core/unique_fd.h"

namespace pam {

namespace {

ListAnswer Unknown(std::string why) { return {ListAnswer::Kind::kUnknown, std::move(why)}; }

std::string SysText(const char* op, int err) { return fmt::format("{}: {}", op, std::strerror(err)); }

// The agent writes the list as its service account once it has given up
// root; a list of root's (or of this process's own uid) counts as well.
bool trustedOwner(uid_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  return ::getpwnam_r(std::string(core::kServiceAccount).c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_uid == uid;
}

}  // namespace

ListAnswer FindInManagedList(const std::string& path, std::string_view user) {
  if (user.empty()) return {ListAnswer::Kind::kNotListed, {}};
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Unknown(SysText("open", errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Unknown(SysText("fstat", errno));
  if (!S_ISREG(st.st_mode)) return Unknown("not a regular file");
  if (!trustedOwner(st.st_uid)) return Unknown("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Unknown("writable by group or others");
  if (static_cast<unsigned long long>(st.st_size) > kMaxListBytes) return Unknown("too large");

  // One read of the size fstat gave plus one byte: a list growing meanwhile
  // is a rewrite in progress elsewhere, and the old inode stays whole.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unknown(SysText("read", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxListBytes) return Unknown("too large");
  text.resize(got);

  // Only whole lines count: a last line without its line feed is no name.
  std::string_view rest(text);
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    if (rest.substr(0, nl) == user) return {ListAnswer::Kind::kListed, {}};
  }
  return {ListAnswer::Kind::kNotListed, {}};
}

}  // namespace pam
