// What the socket server and the named pipe server share: the action table,
// the connection limits, a worker per connection and the stop. Each platform
// file accepts, identifies the peer and closes (server_linux.cpp,
// server_windows.cpp).
#include "ipc/ipc_internal.h"
#ifdef _WIN32
#include "ipc/pipe_windows.h"  // the listener, destroyed with the server
#endif

namespace ipc {

Router NewRouter() { return Router(); }

void Router::AddRoute(std::string name, Config config) { routeMap[std::move(name)] = std::move(config); }

const Config* Router::Route(std::string_view name) const {
  auto it = routeMap.find(name);
  return it == routeMap.end() ? nullptr : &it->second;
}

Server::Server(std::string address, const Router& routeMap) : address_(std::move(address)), routeMap(routeMap) {}

void Server::admit(NativeConn fd, const Peer& peer) {
  {
    std::lock_guard l(connMu);
    if (!peer.system) {
      int same = 0, notSystem = 0;
      for (const auto& [id, c] : conns) {
        same += c.peer.id == peer.id ? 1 : 0;
        notSystem += !c.peer.system ? 1 : 0;
      }
      if (same >= kMaxConnectionsPerUser || notSystem >= kMaxConnectionsNotRoot) {
        LOG_WARN(Log(), "too many connections of uid {}, closing the new one", peer.id);
        closeConn(fd);
        wg.Done();
        return;
      }
    }
    const uint64_t id = nextId++;
    Conn& c = conns[id];
    c.fd = fd;
    c.peer = peer;
    // Registered under the lock Close takes to end connections: a stop that
    // came in between still reaches this one.
    if (abort.stop_requested()) shutdownConn(fd);
    c.worker = std::jthread([this, id, fd, peer] { serve(id, fd, peer); });
  }
  wg.Done();
}

// Joins the workers that have ended.
void Server::reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard l(connMu);
    done.swap(finished);
  }
  done.clear();  // joins
}

void Server::serve(uint64_t id, NativeConn fd, Peer peer) {
  {
    context ctx;
    ctx.peer = std::move(peer);
    ctx.fd = fd;
    StringIpc s(fd, kSpliter, &Log());
    ChannelPipe pipe(s);
    for (;;) {
      // An idle connection gives its worker back.
      SetSocketTimeouts(fd, GetLimits().idle);
      auto msg = pipe.Read();
      if (!msg) {
        LOG_ERROR(Log(), "channel closed unexpectedly ({})", msg.error());
        break;
      }
      if (!*msg) {
        LOG_DEBUG(Log(), "channel closed by client");
        break;
      }
      if (!handleRequest(ctx, **msg, pipe, routeMap, abort.get_token())) {
        LOG_WARN(Log(), "handshake deadline passed, closing the connection");
        break;
      }
    }
  }
  std::lock_guard l(connMu);
  closeConn(fd);
  auto it = conns.find(id);
  if (it != conns.end()) {
    // This thread is joined later by Handle or Close.
    finished.push_back(std::move(it->second.worker));
    conns.erase(it);
  }
  connCv.notify_all();
}

void Server::endConnections() {
  std::vector<std::jthread> workers;
  {
    // Connected clients must not hold up a stop: end every connection.
    std::lock_guard l(connMu);
    for (auto& [id, c] : conns) {
      shutdownConn(c.fd);
      workers.push_back(std::move(c.worker));
    }
  }
  connCv.notify_all();
  // Nothing waits on the listener once the accept has returned.
  wg.Wait();
  workers.clear();  // joins every worker
  reap();
}

int Server::LiveConnectionsForTest() {
  std::lock_guard l(connMu);
  return static_cast<int>(conns.size());
}

}  // namespace ipc
