#pragma once
#include "websocket/message_route.h"

namespace handler {

// "deviceStatus": stores the device status the cloud assigns and raises
// DeviceStatusReady once it is stored. "updated"/"non-updated" become
// "approved" (recording "agent_approved" when the device was not approved
// yet, and tracking the accounts' state); "console-removed" runs the quit
// manager and becomes "removed"; any other word is stored as received.
class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const core::json::Json& msgData) override;
};

}  // namespace handler
