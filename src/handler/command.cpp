#include "handler/command.h"

#include "core/json.h"
#include "handler/handler_internal.h"
#include "protocol/protocol.h"

namespace handler {

void Command::Handle(const core::json::Json& msgData) {
  auto msg = core::json::DecodeValue<protocol::CommandMessage>(msgData);
  if (!msg)
    LOG_ERROR_LIMITED(ParseFailures(), "command", Log(), "Fail to parse command: {}",
                      logger::Outside(msg.error()));
}

}  // namespace handler
