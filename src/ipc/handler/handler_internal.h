#pragma once
#include "ipc/handler/handler.h"
#include "logger/logger.h"

namespace ipc::handler {

logger::Logger& Log();

// An error result with a code other than 0 wins over the handler's result.
inline Response setResponse(const ErrorResult& err, bool success, Json result) {
  Response r;
  if (err.Code != E_NONE) {
    r.SetData(false, core::json::ToJson(err));
  } else {
    r.SetData(success, std::move(result));
  }
  return r;
}

inline Response requestError() { return setResponse({E_INVALID_REQUEST, "request error"}, false, nullptr); }

}  // namespace ipc::handler
