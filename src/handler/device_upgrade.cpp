#include "handler/device_upgrade.h"

#include "core/json.h"
#include "handler/handler_internal.h"
#include "protocol/protocol.h"

namespace handler {

void DeviceUpgrade::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::DeviceUpgrade>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "device upgrade", Log(), "Fail to parse device upgrade: {}",
                      logger::Outside(msg.error()));
    return;
  }
  upgrader_->Offer(std::move(*msg));
}

}  // namespace handler
