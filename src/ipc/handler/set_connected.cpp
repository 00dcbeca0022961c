/*
 * Turns the request into flag changes and blocks until the session flag agrees or the stop token
 * fires. Switching off first waits for a session to exist, then closes it and waits for its end;
 * switching on waits for a new one.
 */
#include "ipc/handler/handler_internal.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace ipc::handler {

namespace {
constexpr std::chrono::milliseconds kNoLimit{-1};
}

Response SetConnectedHandler::Handle(std::string_view rawData) {
  auto req = core::json::Decode<SetConnectedRequest>(rawData);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return requestError();
  }
  LOG_INFO(Log(), "===== setconnected!!!! {}", req->Connected);
  auto& flags = utils::GlobalWatcher();
  bool done = false;
  if (req->Connected) {
    flags.Unset(utils::DisconnectedMock);
    done = flags.Wait(utils::WebsocketConnected, true, stop_, kNoLimit);
  } else if (flags.Wait(utils::WebsocketConnected, true, stop_, kNoLimit)) {
    // Raised before the close, so that it is already visible when the session ends.
    flags.Set(utils::DisconnectedMock);
    (void)websocket::Conversation().Close();
    done = flags.Wait(utils::WebsocketConnected, false, stop_, kNoLimit);
  }
  // Also reached when the first wait of a switch-off was stopped.
  if (!done) return setResponse({E_INTERNAL, "service stopping"}, false, nullptr);
  LOG_INFO(Log(), "===== setconnected!!!! {} done", req->Connected);
  return setResponse({}, true, EmptyObject());
}

}  // namespace ipc::handler
