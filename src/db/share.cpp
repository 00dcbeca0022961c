// Sharing a store and its folder with the service account: the same steps
// on every platform, through the crypto module's seam (db/share.h).
#include <string>

#include "core/account_name.h"
#include "crypto/crypto.h"
#include "db/base_db.h"
#include "db/share.h"

namespace db::fileops {

namespace {
const std::string kServiceAccount(core::kServiceAccount);
}  // namespace

ShareCalls& Share() {
  static ShareCalls calls;
  return calls;
}

core::Status ApplyProxyPermissions(const std::string& path) {
  if (auto st = Share().AddCert(path, kServiceAccount); !st) return st;
  return Share().ApplyACL(path, false, true,
                          {crypto::GrantName(crypto::kGenericRead | crypto::kGenericWrite, kServiceAccount)});
}

core::Status ShareFolderForWal(const std::string& path) {
  const std::string dir = FolderOf(path);
  if (auto st = Share().AddCert(dir, kServiceAccount); !st) return st;
  if (auto st = DefaultsFromOwnerOnly(dir); !st) return st;
  // A reader in WAL mode creates -wal and -shm when they are missing: it
  // needs to write the folder, and the side files the agent makes there
  // must be open to it (the entry is inherited by files and folders).
  if (auto st = Share().ApplyACL(dir, false, true,
                                 {crypto::GrantName(crypto::kGenericRead | crypto::kGenericWrite, kServiceAccount)});
      !st)
    return st;
  crypto::ExplicitAccess enter = crypto::GrantName(crypto::kGenericExecute, kServiceAccount);
  enter.Inheritance = 0;  // the folder only: the files need no execute right
  return Share().ApplyACL(dir, false, true, {enter});
}

}  // namespace db::fileops
