/*
 * Answers two readiness questions from process-wide state, the master protector and the flag
 * watcher; the request data is ignored, so malformed input cannot fail them.
 */
#include "crypto/crypto.h"
#include "ipc/handler/handler_internal.h"
#include "utils/flag_watcher.h"

namespace ipc::handler {

Response CheckMasterKeyHandler::Handle(std::string_view) {
  return setResponse({}, true, core::json::ToJson(ReadyResult{!crypto::MasterProtector().IsEmpty()}));
}

Response CheckWebsocketConnectedHandler::Handle(std::string_view) {
  return setResponse({}, true, core::json::ToJson(ReadyResult{utils::GlobalWatcher().Get(utils::WebsocketConnected)}));
}

}  // namespace ipc::handler
