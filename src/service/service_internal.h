#pragma once
#include <string>

#include "logger/logger.h"

namespace service {
logger::Logger& Log();

// The device identity sent when connecting: the BIOS UUID of the device
// signature collected at start.
std::string DeviceIdentity();
void SetDeviceIdentity(std::string uuid);
}  // namespace service
