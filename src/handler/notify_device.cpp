#include "handler/notify_device.h"

#include "handler/handler_internal.h"
#include "handler/user.h"
#include "protocol/protocol.h"
#include "websocket/conversation.h"

namespace handler {

void NotifyDevice::Handle(std::string_view msgData) {
  auto msg = core::json::Decode<protocol::NotifyDeviceMessage>(msgData);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse notify device: {}", msg.error());
    return;
  }
  // Actions are compared exactly: "FULLSYNC" or "Remove" do nothing.
  if (msg->Action == "fullsync") {
    if (auto st = SyncUser(false); !st) LOG_ERROR(Log(), "Fail to do Sync3, {}", st.error());
    return;
  }
  if (msg->Action == "approve" || msg->Action == "remove") {
    (void)websocket::Conversation().Close();
  }
}

}  // namespace handler
