#pragma once
#include <stop_token>
#include <string_view>

#include "core/base64.h"
#include "ipc/channel.h"
#include "ipc/server.h"
#include "logger/logger.h"

namespace ipc {

logger::Logger& Log();

// One connection's state.
struct context {
  bool authed = false;
};

// Serves one frame of a connection.
void handleRequest(context& ctx, std::string_view rawRequest, ChannelPipe& pipe, const Router& router,
                   std::stop_token stop);
// Sends {"success":false,"data":<err>}; failures are logged.
void responseError(IChannel& channel, const ErrorResult& err);

// The SRP sign-in over `channel`: answers every step itself and returns the
// 32-byte session key. `stop` ends a wait for the cloud service.
core::Result<core::Bytes> srpHandshake(std::string_view authData, IChannel& channel, std::stop_token stop);

}  // namespace ipc
