#pragma once
#include <string>

#include "logger/logger.h"

namespace service {
logger::Logger& Log();

// The device identity sent when connecting: the BIOS UUID of the device
// signature collected at start.
std::string DeviceIdentity();
void SetDeviceIdentity(std::string uuid);

// The service manager's notify protocol (no-ops without a notify socket):
// ready once the start-up sequence has finished, stopping, and the watchdog,
// fed by the loops that tick while the service is healthy.
void NotifyReady();
void NotifyStopping();
void FeedWatchdog();
// STATUS=: one line the service manager shows beside the unit's state.
void NotifyStatus(const std::string& text);

// The status record (status.json): events of the cloud session, and the
// publication, which writes the record when anything in it changed.
void NoteConnected(bool connected);
void NoteSessionError(const std::string& text);
void NoteUserSync();
void PublishStatus();
// A start-up step that stopped the start: what and the file to fix (empty
// when none is to blame). Published at once; the agent is about to end.
void NoteStartFailure(const std::string& failure, const std::string& file);
void NoteRandomKey(const std::string& state);
void NoteStoreRepair(const std::string& text);
// "NAME was damaged, kept as ASIDE": a store moved aside, for the record.
std::string RepairText(std::string_view store, const std::string& movedAside);
// The device random key went with the damaged store `lost`: said once per
// such store at error level, with what lets a new key be made, and noted.
void NoteKeysLost(const std::string& lost);
void NoteMemoryLocking(const std::string& refusal);
}  // namespace service
