/*
 * Defines the one logger the handlers share, under "lib_handler".
 */
#include "handler/handler_internal.h"

namespace handler {

PLENX_COMPONENT_LOGGER(Log, "lib_handler")

}  // namespace handler
