/*
 * Logs a debug line and ignores the payload.
 */
#include "handler/dummy.h"

#include "handler/handler_internal.h"

namespace handler {

void Dummy::Handle(const core::json::Json&) { LOG_DEBUG(Log(), "Handle Dummy"); }

}  // namespace handler
