/*
 * Implements the client's connection on a Windows named pipe, leaving input, output and time-outs
 * to the pipe helpers.
 */
#include "ipc/client/transport.h"
#include "ipc/pipe_windows.h"

namespace ipc::client {

void SetLimits(NativeConn h, std::chrono::milliseconds limit) { pipe::SetTimeouts(h, limit); }

core::Result<NativeConn> Open(const std::string& name, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds first) {
  auto h = pipe::Connect(name, first);
  if (!h) return core::Fail(Transport(h.error()));
  // A zero `first` falls back to the per-step limit.
  pipe::SetTimeouts(*h, first.count() > 0 ? first : timeout);
  return *h;
}

core::Status SendAll(NativeConn h, std::string_view bytes) { return pipe::Write(h, bytes); }

void CloseConn(NativeConn h) {
  // Forget runs while the handle is open, since Windows may reuse its value after the close.
  pipe::Forget(h);
  ::CloseHandle(h);
}

}  // namespace ipc::client
