// The OS side of the stores' files: creation mode, stale side files, and
// sharing a new verifier store with the service account.
#include <fcntl.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/account_name.h"
#include "crypto/crypto.h"
#include "db/base_db.h"
#include "db/share.h"

namespace db::fileops {

namespace {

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

core::Status ShareFolderForWal(const std::string& path) {
  const std::string account(core::kServiceAccount);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (auto st = Share().AddCert(dir, account); !st) return st;
  // Files made here later (the side files) take the folder's default list:
  // start it from the owner alone, so that only the service account is added.
  acl_t def = ::acl_get_file(dir.c_str(), ACL_TYPE_DEFAULT);
  if (def == nullptr) return core::Fail(core::SysError("acl_get_file", dir, errno));
  const bool none = ::acl_entries(def) == 0;
  ::acl_free(def);
  if (none) {
    acl_t owner = ::acl_from_mode(0700);
    const int rc = owner == nullptr ? -1 : ::acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, owner);
    if (owner != nullptr) ::acl_free(owner);
    if (rc != 0) return core::Fail(core::SysError("acl_set_file", dir, errno));
  }
  // A reader in WAL mode creates -wal and -shm when they are missing: it
  // needs to write the folder, and the side files the agent makes must
  // be open to it.
  if (auto st = Share().ApplyACL(dir, false, true,
                                 {crypto::GrantName(crypto::kGenericRead | crypto::kGenericWrite, account)});
      !st)
    return st;
  crypto::ExplicitAccess enter = crypto::GrantName(crypto::kGenericExecute, account);
  enter.Inheritance = 0;  // the folder only: the files need no execute right
  return Share().ApplyACL(dir, false, true, {enter});
}

}  // namespace db::fileops
