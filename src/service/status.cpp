// The status record the agent keeps for plenx-status: the session code notes
// events, the sync thread's tick publishes the record when it changed.
#include <unistd.h>

#include <mutex>

#include "core/clock.h"
#include "db/db.h"
#include "ipc/ipc.h"
#include "service/service.h"
#include "service/service_internal.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/status_record.h"

namespace service {
namespace {

// rec is the working copy that the Note functions edit, and written is the last copy that reached
// the disk. Comparing the two lets PublishStatus skip the write when nothing changed.
struct Recorder {
  std::mutex mu;  // guards everything below
  utils::AgentStatusRecord rec;
  utils::AgentStatusRecord written;
  bool everWritten = false;
  bool countDue = true;
  int64_t countedAt = 0;
};
// Never deleted, so no destructor runs at exit while such a thread still holds the mutex.
Recorder& recorder() {
  static Recorder* r = new Recorder;  // used by threads a bounded stop may leave behind
  return *r;
}

}  // namespace

// The last error stays in the record while the session is down and goes only when a connection
// succeeds. Each call with true restarts connected_since.
void NoteConnected(bool connected) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.rec.connected = connected;
  r.rec.connected_since = connected ? core::NowUnix() : 0;
  if (connected) r.rec.last_error.clear(), r.rec.last_error_at = 0;
}

void NoteSessionError(const std::string& text) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.rec.last_error = text;
  r.rec.last_error_at = core::NowUnix();
}

// countDue makes the next PublishStatus recount the users without waiting for the five seconds to
// pass.
void NoteUserSync() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.rec.last_sync = core::NowUnix();
  r.countDue = true;
}

// Publishes at once instead of leaving it to the next tick. The inner block must end first:
// PublishStatus locks the same mutex, which is not recursive.
void NoteStartFailure(const std::string& failure, const std::string& file) {
  {
    auto& r = recorder();
    std::lock_guard lock(r.mu);
    r.rec.start_failure = failure;
    r.rec.start_failure_file = file;
  }
  PublishStatus();
}

void NoteRandomKey(const std::string& state) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.rec.random_key = state;
}

std::string RepairText(std::string_view store, const std::string& movedAside) {
  return fmt::format("{} was damaged, kept as {}", store, movedAside);
}

// Logs once per damaged store name in a row, but sets the key state on every call.
void NoteKeysLost(const std::string& lost) {
  static std::mutex mu;
  static std::string said;  // guarded by mu: the store already reported
  {
    std::lock_guard lock(mu);
    if (said != lost) {
      said = lost;
      // The second name is the note to remove: "random.db.damaged-1" is cut at its last
      // ".damaged-" and becomes "random.db.keys-lost".
      LOG_ERROR(Log(), "The device random key is lost with the damaged store '{}': no new key is made until "
                       "it is restored by the sign-in component or '{}' is removed",
                lost, lost.substr(0, lost.rfind(".damaged-")) + ".keys-lost");
    }
  }
  NoteRandomKey("lost with the damaged store " + lost);
}

void NoteStoreRepair(const std::string& text) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.rec.store_repair = text;
}

void NoteMemoryLocking(const std::string& refusal) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.rec.memory_locking = refusal;
}

void PublishStatus() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  auto& rec = r.rec;
  // A pid of 0 marks a record whose fixed fields are still unset, so they are filled in on the
  // first call only.
  if (rec.pid == 0) {
    rec.pid = ::getpid();
    rec.version = kVersion;
    rec.socket = ipc::PipePath();
    rec.started_at = core::NowUnix();
  }
  const int64_t now = core::NowUnix();
  // device_status_since moves only when the status changes. The test for 0 gives the first call a
  // time even if the status equals the initial one.
  if (auto ds = utils::GetDeviceStatus(); ds != rec.device_status || rec.device_status_since == 0) {
    rec.device_status = std::move(ds);
    rec.device_status_since = now;
  }
  rec.master_key_ready = utils::GlobalWatcher().Get(utils::MasterKeyReady);
  rec.verifier_db_ready = utils::GlobalWatcher().Get(utils::VerifierDbReady);
  // Counting scans the table: at start, after a synchronisation, and every
  // few seconds for the answers that arrive after it.
  if (r.countDue || now - r.countedAt >= 5) {
    // A failed count keeps the previous number, and the next try waits for the period or another
    // synchronisation.
    if (auto n = db::RandomDb().CountUsers(); n) rec.users_stored = *n;
    r.countDue = false;
    r.countedAt = now;
  }
  if (r.everWritten && rec == r.written) return;
  // After a failure written keeps its old value, so the next call sees a difference and tries
  // again.
  if (auto s = utils::WriteStatusRecord(rec); !s) {
    LOG_WARN(Log(), "Failed to write the status record ({})", logger::Outside(s.error()));
    return;
  }
  r.written = rec;
  r.everWritten = true;
}

}  // namespace service
