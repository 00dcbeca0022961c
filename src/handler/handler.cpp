#include "handler/handler_internal.h"

namespace handler {

PLENX_COMPONENT_LOGGER(Log, "lib_handler")

logger::RepeatLimiter& ParseFailures() {
  static logger::RepeatLimiter limiter;
  return limiter;
}

}  // namespace handler
