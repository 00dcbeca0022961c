#include <cstdio>

#include "crypto/crypto.h"
#include "db/db.h"
#include "service/service_internal.h"
#include "service/session.h"
#include "updater/updater.h"

namespace service {
namespace {

// Opens the store, then records its version; the first failure is returned.
core::Status openVerifierDb(const crypto::Protector& key, updater::VerifierdbUpdater& u) {
  if (auto s = db::VerifierDb().Init(key); !s) {
    LOG_ERROR(Log(), "Unable to init verifier db ({})", logger::Outside(s.error()));
    return s;
  }
  if (auto s = u.SetVersion(updater::VerifierdbVersion); !s) {
    LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", logger::Outside(s.error()));
    return s;
  }
  return {};
}

// The device random key, sealed with the master key. No component on this
// platform writes it, so a store without one gets a new key, once; a key
// that exists (whoever wrote it) is never replaced.
core::Result<core::Bytes> deviceRandomKey() {
  auto encRKey = db::RandomDb().RandomKeyByMaster();
  if (encRKey) return encRKey;
  auto sealed = crypto::NewMasterSealedRandomKey();
  if (!sealed) {
    LOG_ERROR(Log(), "Unable to create the device random key ({})", logger::Outside(sealed.error()));
    return encRKey;
  }
  auto added = db::RandomDb().PutRandomKeyByMaster(*sealed, false);
  if (!added) {
    LOG_ERROR(Log(), "Unable to store the device random key ({})", logger::Outside(added.error()));
    return encRKey;
  }
  if (*added) LOG_INFO(Log(), "Created the device random key");
  return db::RandomDb().RandomKeyByMaster();
}

}  // namespace

core::Status initializeVerifierDb() {
  auto encRKey = deviceRandomKey();
  if (!encRKey) {
    LOG_ERROR(Log(), "Unable to get encRKey ({})", logger::Outside(encRKey.error()));
    return core::Fail(encRKey.error());
  }
  auto rKey = crypto::MasterDecrypt(*encRKey);
  if (!rKey) {
    LOG_ERROR(Log(), "Unable to create r key protector ({})", logger::Outside(rKey.error()));
    return core::Fail(rKey.error());
  }

  updater::VerifierdbUpdater u;
  core::Status first = updater::Update(u);
  if (!first) {
    LOG_ERROR(Log(), "Update verifier db failed {}", logger::Outside(first.error()));
  } else {
    first = openVerifierDb(**rKey, u);
  }
  if (first) return {};

  // The store cannot be used as it is: start again from an empty file; the
  // next synchronisation fills it.
  LOG_ERROR(Log(), "initializeVerifierDb failed, remove db file directly and wait to rebuild");
  auto path = db::GetVerifierDbPath();
  if (!path) {
    LOG_ERROR(Log(), "db.GetVerifierDbPath failed, {}", logger::Outside(path.error()));
    return first;
  }
  if (std::remove(path->c_str()) != 0) {
    LOG_ERROR(Log(), "os.Remove failed, {}", core::SysError("remove", *path, errno));
    return first;
  }
  // A journal left beside the deleted file would be replayed into the new one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::remove((*path + suffix).c_str());
  if (!openVerifierDb(**rKey, u)) return first;
  LOG_INFO(Log(), "recover verifier db success");
  return {};
}

}  // namespace service
