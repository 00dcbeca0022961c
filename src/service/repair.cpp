// Stores that SQLite called damaged while the agent runs: checked and, when
// damaged, replaced on the sync thread (never under a store's own call), and
// refilled from the directory.
#include <fmt/format.h>

#include "db/db.h"
#include "handler/user.h"
#include "service/reports.h"
#include "service/service_internal.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace service {

namespace {

// One store's check; true when it was replaced.
template <typename Store>
bool checkOne(Store& store, const char* name) {
  auto check = store.CheckAndRepair();
  if (!check) {
    // A closed store has nothing to check; one that does not reopen says why.
    if (!core::Is(check.error(), db::ErrorNotInitialized()))
      LOG_ERROR(Log(), "Unable to reopen the store {} after its check ({})", name, logger::Outside(check.error()));
    return false;
  }
  if (!check->damaged) return false;
  NoteStoreRepair(RepairText(name, check->movedAside));
  return true;
}

}  // namespace

void RepairDamagedStores(bool& fullSyncDue) {
  if (db::TakeCorruptionReport()) {
    const bool verifierOpen = utils::GlobalWatcher().Get(utils::VerifierDbReady);
    bool refill = false;
    if (verifierOpen) {
      auto check = db::VerifierDb().CheckAndRepair();
      if (!check) {
        // Opened again by the next session's start.
        LOG_ERROR(Log(), "Unable to reopen the verifier store after its check ({})",
                  logger::Outside(check.error()));
        utils::GlobalWatcher().Unset(utils::VerifierDbReady);
      } else if (check->damaged) {
        NoteStoreRepair(RepairText("verifier.db", check->movedAside));
        refill = true;
      }
    }
    refill = checkOne(db::RandomDb(), "random.db") || refill;
    (void)checkOne(db::ActivityDb(), "activity.db");
    if (const std::string lost = db::RandomDb().KeysLostIn(); !lost.empty())
      NoteKeysLost(lost);
    fullSyncDue = fullSyncDue || refill;
  }
  if (!fullSyncDue || !utils::GlobalWatcher().Get(utils::WebsocketConnected) ||
      utils::GetDeviceStatus() != utils::kStatusApproved)
    return;
  LOG_INFO(Log(), "Full synchronisation to refill the repaired stores");
  if (handler::SyncUser(websocket::Conversation(), false)) NoteUserSync();
  fullSyncDue = false;
}

}  // namespace service
