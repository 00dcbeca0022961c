#include <cstdio>

#include "activity/activity.h"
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
  if (encRKey) {
    NoteRandomKey("present");
    db::RandomDb().ForgetKeysLost();
    return encRKey;
  }
  // A row that exists but does not read is not "none": never replaced.
  if (!core::Is(encRKey.error(), db::ErrorKeyNotFound())) {
    LOG_ERROR(Log(), "The device random key cannot be read ({})", logger::Outside(encRKey.error()));
    NoteRandomKey("unreadable: " + encRKey.error().Message());
    return encRKey;
  }
  if (const std::string lost = db::RandomDb().KeysLostIn(); !lost.empty()) {
    NoteKeysLost(lost);
    return core::Fail(core::Errorf("the device random key is lost with the damaged store '{}'", lost));
  }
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
  if (*added) {
    // Said aloud: the sign-in component's keys, if it had any, are not these.
    LOG_NOTICE(Log(), "Created the device random key: random.db held none");
    NoteRandomKey("created");
    activity::AddRandomKeyCreated();
  }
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
  if (first) {
    if (auto check = db::VerifierDb().LastCheck(); check.damaged)
      NoteStoreRepair(RepairText("verifier.db", check.movedAside));
    return {};
  }

  // The store cannot be used as it is: start again from an empty file; the
  // next synchronisation fills it.
  LOG_ERROR(Log(), "initializeVerifierDb failed, remove db file directly and wait to rebuild");
  auto path = db::GetVerifierDbPath();
  if (!path) {
    LOG_ERROR(Log(), "db.GetVerifierDbPath failed, {}", logger::Outside(path.error()));
    return first;
  }
  // Kept for inspection rather than deleted; its journal goes with it, so it
  // is never replayed into the new file.
  auto aside = db::MoveDamagedAside(*path);
  if (!aside) {
    LOG_ERROR(Log(), "os.Remove failed, {}", aside.error());
    return first;
  }
  LOG_ERROR(Log(), "The verifier store was kept as '{}'", *aside);
  NoteStoreRepair("verifier.db could not be used, kept as " + *aside);
  if (!openVerifierDb(**rKey, u)) return first;
  LOG_INFO(Log(), "recover verifier db success");
  return {};
}

}  // namespace service
