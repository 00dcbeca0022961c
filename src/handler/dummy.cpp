#include "handler/dummy.h"

#include "handler/handler_internal.h"

namespace handler {

void Dummy::Handle(std::string_view) { LOG_DEBUG(Log(), "Handle Dummy"); }

}  // namespace handler
