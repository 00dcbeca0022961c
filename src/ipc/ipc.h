#pragma once
// The sign-in service: the local socket the sign-in component talks to.
#include <stop_token>
#include <string>

#include "core/error.h"

namespace ipc {

// $PLENX_PIPE_PATH, else /run/mervane-service.sock (on Windows the pipe
// \\.\pipe\mervane-service, as the clients default to).
std::string PipePath();

// The pipe server thread: serves the socket until `abortCtx` fires, then
// closes every connection and returns. A socket that cannot be created is
// logged and the thread idles until the token fires.
void startIpcThread(std::stop_token abortCtx);

#ifndef _WIN32
// Creates the listening socket at PipePath() now, under the rules the
// server applies, for the server to take when it starts: an agent that
// gives up its privileges binds in /run first.
core::Status PrepareListener();
#endif

}  // namespace ipc
