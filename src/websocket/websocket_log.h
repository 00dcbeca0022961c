#pragma once
#include "logger/logger.h"

namespace websocket {

// The "lib_websocket" component logger of the cloud link.
logger::Logger& Log();

}  // namespace websocket
