#pragma once
#include <string_view>

#include "websocket/message_route.h"

namespace handler {

// "deviceStatus": stores the device status the cloud assigns and raises
// DeviceStatusReady once it is stored. "updated"/"non-updated" become
// "approved" (recording "agent_approved" when the device was not approved
// yet, and tracking the accounts' state); "console-removed" runs the quit
// manager and becomes "removed"; any other word is stored as received.
class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view msgData) override;
};

}  // namespace handler
