#pragma once
// The cloud session thread: connect with back-off, initialise the session,
// install the route table of the device's stage, reconnect when the
// conversation ends.
#include <chrono>
#include <memory>
#include <stop_token>

#include "core/error.h"
#include "websocket/message_route.h"

namespace service {

class FirstDial;

// The session thread's first dial, started by the start-up sequence before
// it creates the stores, so that the handshake runs beside their durable
// writes. The session thread's first attempt takes it in place of its own
// dial; dropped untaken, it stops and closes whatever it connected. Null
// when no dial can start now (the session thread then dials, and logs why
// not, as always).
std::shared_ptr<FirstDial> StartFirstDial(std::stop_token abortCtx);

// Started once the stores are open: nothing of the session is sent or
// handled before.
void startWebsocketThreads(std::stop_token abortCtx, std::shared_ptr<FirstDial> first = nullptr);

// min(2^failures - 1, 10) whole seconds.
int64_t backoffSeconds(int failures);
websocket::RoutePtr getDummyRouteMap();
core::Status getInitInfo(std::stop_token sessionCtx);

// Opens the verifier store with the key the master key unwraps, rebuilding
// the store file when that fails.
core::Status initializeVerifierDb();

}  // namespace service
