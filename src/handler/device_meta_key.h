#pragma once
#include "websocket/message_route.h"

namespace handler {

// "deviceMetaKey": unwraps the delivered master key into the process-wide
// master key buffer and raises MasterKeyReady. A key that does not open
// leaves both as they were. The payload never reaches a log line.
class DeviceMetaKey final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const core::json::Json& msgData) override;
};

}  // namespace handler
