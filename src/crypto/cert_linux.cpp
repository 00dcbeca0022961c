// Linux has no per-file encryption certificates: sharing a data file with the
// service account needs only the account to exist; the grant itself is the
// ACL entry of ApplyACL.
#include <sys/stat.h>

#include <cerrno>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {

const core::Error& ErrCertNotFound() {
  static const core::Error err("cert not found");
  return err;
}

core::Status AddCert(const std::string& path, const std::string& username) {
  auto account = LookupAccount(username, true);
  // An unreadable account database is the counterpart of a store that will not open.
  if (!account) return core::Fail(core::Wrapf("Unable to open cert store ({})", account.error()));
  if (!*account) return core::Fail(core::Wrapf("Unable to find cert for '{}' ({})", username, ErrCertNotFound()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    const core::Error cause = core::SysError("stat", path, err);
    return core::Fail(core::Wrapf("Add cert failed({}, {})", err, cause));
  }
  return core::Ok();
}

}  // namespace crypto
