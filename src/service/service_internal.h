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

// The status record (status.json): events of the cloud session, and the
// publication, which writes the record when anything in it changed.
void NoteConnected(bool connected);
void NoteSessionError(const std::string& text);
void NoteUserSync();
void PublishStatus();
}  // namespace service
