/*
 * Decodes one pushed notice and turns it into at most one action on the conversation; failures are
 * logged or dropped, since Handle returns nothing.
 */
#include "handler/notify_device.h"

#include "handler/handler_internal.h"
#include "handler/user.h"
#include "protocol/protocol.h"

namespace handler {

void NotifyDevice::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::NotifyDeviceMessage>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "notify device", Log(), "Fail to parse notify device: {}",
                      logger::Outside(msg.error()));
    return;
  }
  // Actions are compared exactly: "FULLSYNC" or "Remove" do nothing.
  if (msg->Action == "fullsync") {
    // Success means only that the requests were buffered: with false, SyncUser asks for records,
    // and accounts change later, when the answers arrive.
    if (auto st = SyncUser(conv_, false); !st)
      LOG_ERROR(Log(), "Fail to do Sync3, {}", logger::Outside(st.error()));
    return;
  }
  if (msg->Action == "approve" || msg->Action == "remove") {
    (void)conv_.Close();
  }
}

}  // namespace handler
