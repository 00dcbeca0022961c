// The sign-in server on the named pipe: the same connection limits, idle
// rule and trust rules as the socket server, with the token the pipe client
// connected with in place of SO_PEERCRED.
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

core::Result<NativeConn> Server::acceptConn() {
  if (abort.stop_requested()) return core::Fail(core::Errorf("accept pipe {}: use of closed network connection", address_));
  return listener_->Accept();
}

core::Result<Peer> Server::peerOf(NativeConn h) const {
  auto who = pipe::PeerOf(h);
  if (!who) return core::Fail(who.error());
  return Peer{who->sid, who->system};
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
