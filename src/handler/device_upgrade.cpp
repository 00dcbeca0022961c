#include "handler/device_upgrade.h"

#include "auto_update/auto_update.h"
#include "core/json.h"
#include "handler/handler_internal.h"
#include "protocol/protocol.h"

namespace handler {

void DeviceUpgrade::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::DeviceUpgrade>(msgData);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device upgrade: {}", msg.error());
    return;
  }
  if (auto s = auto_update::Update(*msg, stop_); !s) LOG_ERROR(Log(), "Failed to update, {}", s.error());
}

}  // namespace handler
