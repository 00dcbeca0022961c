#include "handler/error.h"

#include "core/json.h"
#include "handler/handler_internal.h"
#include "protocol/protocol.h"
#include "quit_manager/quit_manager.h"
#include "utils/device_status.h"

namespace handler {

void Error::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::ErrorMessage>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "error", Log(), "Fail to parse error: {}",
                      logger::Outside(msg.error()));
    return;
  }
  const char* status = nullptr;
  switch (msg->Code) {
    case protocol::kErrorCodeDeviceRemoved: status = utils::kStatusRemoved; break;
    case protocol::kErrorCodeDuplicatedUUID: status = utils::kStatusUuidDuplicated; break;
    default: return;
  }
  if (auto st = utils::SetDeviceStatus(status); !st) {
    LOG_ERROR(Log(), "set device status failed: {}", logger::Outside(st.error()));
  }
  // The terminal word keeps the session thread from connecting again;
  // closing makes it notice now.
  if (auto st = conv_.Close(); !st) {
    LOG_WARN(Log(), "Close connection failed: {}", logger::Outside(st.error()));
  }
  quit_manager::DoQuit();
}

}  // namespace handler
