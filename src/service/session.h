#pragma once
// The cloud session thread: connect with back-off, initialise the session,
// install the route table of the device's stage, reconnect when the
// conversation ends.
#include <chrono>
#include <stop_token>

#include "core/error.h"
#include "websocket/message_route.h"

namespace service {

void startWebsocketThreads(std::stop_token abortCtx);

// min(2^failures - 1, 10) whole seconds.
int64_t backoffSeconds(int failures);
websocket::RoutePtr getDummyRouteMap();
core::Status getInitInfo(std::stop_token sessionCtx);

// Opens the verifier store with the key the master key unwraps, rebuilding
// the store file when that fails.
core::Status initializeVerifierDb();

}  // namespace service
