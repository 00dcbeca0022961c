#pragma once
#include "logger/logger.h"

namespace service {
logger::Logger& Log();
}  // namespace service
