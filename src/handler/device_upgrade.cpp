#include "handler/device_upgrade.h"

#include "core/json.h"
#include "handler/handler_internal.h"
#include "protocol/protocol.h"

namespace handler {

void DeviceUpgrade::Handle(std::string_view msgData) {
  auto msg = core::json::Decode<protocol::DeviceUpgrade>(msgData);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device upgrade: {}", msg.error());
    return;
  }
  // The download address may carry access tokens: only the version is logged.
  LOG_INFO(Log(), "device upgrade offered: {}.{}.{} build {}, not installed by this agent", msg->Major,
           msg->Minor, msg->Hotfix, msg->BuildNumber);
}

}  // namespace handler
