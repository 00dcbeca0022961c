// The sign-in server on the named pipe: the same connection limits, idle
// rule and trust rules as the socket server, with the pipe client's process
// token in place of SO_PEERCRED.
#include "ipc/ipc_internal.h"
#include "ipc/pipe_windows.h"

namespace ipc {

core::Result<std::unique_ptr<Server>> Server::NewServer(const std::string& address, const Router& routeMap) {
  auto listener = pipe::Listener::Create(address);
  if (!listener) return core::Fail(listener.error());
  std::unique_ptr<Server> s(new Server(address, routeMap));
  s->listener_ = std::move(*listener);
  return s;
}

Server::~Server() { (void)Close(); }

core::Status Server::Handle() {
  reap();
  wg.Add();
  auto failed = [&](core::Error err) {
    wg.Done();
    if (abort.stop_requested()) {
      LOG_INFO(Log(), "ipc need to stop, stop handle");
    } else {
      LOG_ERROR(Log(), "accept failed ({})", err);
    }
    return core::Fail(std::move(err));
  };
  {
    // Beyond the limit, clients wait for a free instance until a worker ends.
    std::unique_lock l(connMu);
    connCv.wait(l, abort.get_token(), [&] { return room(); });
  }
  if (abort.stop_requested()) return failed(core::Errorf("accept pipe {}: use of closed network connection", address_));
  auto accepted = listener_->Accept();
  if (!accepted) return failed(accepted.error());
  const HANDLE h = *accepted;
  auto who = pipe::PeerOf(h);
  if (!who) {
    LOG_ERROR(Log(), "peer credentials unknown ({})", who.error());
    closeConn(h);
    wg.Done();
    return {};
  }
  admit(h, Peer{who->sid, who->system});
  return {};
}

void Server::closeConn(NativeConn h) {
  pipe::Forget(h);
  ::CloseHandle(h);
}

void Server::shutdownConn(NativeConn h) { pipe::Shutdown(h); }

core::Status Server::Close() {
  std::lock_guard guard(lock);
  if (stopped) return {};
  stopped = true;
  abort.request_stop();
  listener_->Stop();
  endConnections();
  // The listener's last instance goes now, and the pipe's name with it.
  listener_.reset();
  return {};
}

}  // namespace ipc
