/*
 * Decodes the request, logs its process id and calls NotifyErrorFired; input that fails to decode
 * gets the request error and fires nothing.
 */
#include "ipc/handler/handler_internal.h"

namespace ipc::handler {

Response CheckLoginHandler::Handle(std::string_view rawData) {
  auto req = core::json::Decode<CheckLoginRequest>(rawData);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return requestError();
  }
  LOG_INFO(Log(), "ProcessId={}", req->ProcessID);
  logger::NotifyErrorFired();
  return setResponse({}, true, EmptyObject());
}

}  // namespace ipc::handler
