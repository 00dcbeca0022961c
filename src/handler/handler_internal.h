#pragma once
#include "logger/logger.h"

namespace handler {

logger::Logger& Log();

}  // namespace handler
