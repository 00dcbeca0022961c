// The OS side of the stores' files: creation mode, stale side files, and
// sharing a new verifier store with the service account.
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/crypto.h"
#include "db/base_db.h"

namespace db::fileops {

namespace {

constexpr const char* kServiceAccount = "zezazezuvodezo";
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

}  // namespace

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {
void removeSideFiles(const std::string& path) {
  for (const char* suffix : kSideSuffixes) {
    const std::string side = path + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      LOG_WARN(Log(), "Unable to remove '{}' ({})", side, core::SysError("unlink", side, errno));
    }
  }
}

}  // namespace

core::Status CreateOwnerOnlyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return core::Ok();
    return core::Fail(core::SysError("open", path, errno));
  }
  ::close(fd);
  return core::Ok();
}

void RemoveWithSideFiles(const std::string& path) {
  ::unlink(path.c_str());
  removeSideFiles(path);
}

core::Status SyncSideFileAccess(const std::string& path) {
  // SQLite gives a side file the database file's mode bits only; with an
  // access list those bits show the list's mask, which would hand the file's
  // group what the list grants a named account. Copy the whole list instead.
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return core::Fail(core::SysError("acl_get_file", path, errno));
  core::Status result;
  for (const char* suffix : kSideSuffixes) {
    const std::string side = path + suffix;
    if (!Exists(side)) continue;
    if (::acl_set_file(side.c_str(), ACL_TYPE_ACCESS, acl) != 0 && result) {
      result = core::Fail(core::SysError("acl_set_file", side, errno));
    }
  }
  ::acl_free(acl);
  return result;
}

core::Status ApplyProxyPermissions(const std::string& path) {
  if (auto st = crypto::AddCert(path, kServiceAccount); !st) return st;
  return crypto::ApplyACL(path, false, true,
                          {crypto::GrantName(crypto::kGenericRead | crypto::kGenericWrite, kServiceAccount)});
}

}  // namespace db::fileops
