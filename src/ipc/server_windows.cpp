// The sign-in server on the named pipe: the same connection limits, idle
// rule and trust rules as the socket server, with the pipe client's process
// token in place of SO_PEERCRED.
#include "ipc/ipc_internal.h"
#include "ipc/pipe_windows.h"

namespace ipc {

Router NewRouter() { return Router(); }

void Router::AddRoute(std::string name, Config config) { routeMap[std::move(name)] = std::move(config); }

const Config* Router::Route(std::string_view name) const {
  auto it = routeMap.find(name);
  return it == routeMap.end() ? nullptr : &it->second;
}

Server::Server(std::string address, const Router& routeMap) : address_(std::move(address)), routeMap(routeMap) {}

core::Result<std::unique_ptr<Server>> Server::NewServer(const std::string& address, const Router& routeMap) {
  auto listener = pipe::Listener::Create(address);
  if (!listener) return core::Fail(listener.error());
  std::unique_ptr<Server> s(new Server(address, routeMap));
  s->listener_ = std::move(*listener);
  return s;
}

Server::~Server() { (void)Close(); }

namespace {

void closeConn(HANDLE h) {
  pipe::Forget(h);
  ::CloseHandle(h);
}

}  // namespace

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
    connCv.wait(l, abort.get_token(), [&] { return conns.size() < static_cast<size_t>(kMaxConnections); });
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
  const Peer peer{who->sid, who->system};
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
        closeConn(h);
        wg.Done();
        return {};
      }
    }
    const uint64_t id = nextId++;
    Conn& c = conns[id];
    c.fd = h;
    c.peer = peer;
    // Registered under the lock Close takes to end connections: a stop that
    // came in between still reaches this one.
    if (abort.stop_requested()) pipe::Shutdown(h);
    c.worker = std::jthread([this, id, h, peer] { serve(id, h, peer); });
  }
  wg.Done();
  return {};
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

core::Status Server::Close() {
  std::lock_guard guard(lock);
  if (stopped) return {};
  stopped = true;
  abort.request_stop();
  listener_->Stop();
  std::vector<std::jthread> workers;
  {
    // Connected clients must not hold up a stop: end every connection.
    std::lock_guard l(connMu);
    for (auto& [id, c] : conns) {
      pipe::Shutdown(c.fd);
      workers.push_back(std::move(c.worker));
    }
  }
  connCv.notify_all();
  // Nothing waits on the listener once the accept has returned; its last
  // instance goes then, and the pipe's name with it.
  wg.Wait();
  workers.clear();  // joins every worker
  reap();
  listener_.reset();
  return {};
}

int Server::LiveConnectionsForTest() {
  std::lock_guard l(connMu);
  return static_cast<int>(conns.size());
}

}  // namespace ipc
