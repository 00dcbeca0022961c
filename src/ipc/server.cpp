// What the socket server and the named pipe server share: the action table,
// the connection limits, a worker per connection and the stop. Each platform
// file accepts, identifies the peer and closes (server_linux.cpp,
// server_windows.cpp).
#include "ipc/ipc_internal.h"
#ifdef _WIN32
#include "ipc/pipe_windows.h"  // the listener, destroyed with the server
#endif

namespace ipc {
namespace {
constexpr std::chrono::seconds kKeepWorker{5};
}  // namespace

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
    conns[id] = Conn{fd, peer};
    // Registered under the lock Close takes to end connections: a stop that
    // came in between still reaches this one.
    if (abort.stop_requested()) shutdownConn(fd);
    if (idle > jobs.size()) {
      jobs.push_back(Job{id, fd, peer});
      jobCv.notify_one();
    } else {
      const uint64_t w = nextWorker++;
      workers.emplace(w, std::jthread([this, w, job = Job{id, fd, peer}] { work(w, job); }));
    }
  }
  wg.Done();
}

void Server::work(uint64_t worker, Job job) {
  for (;;) {
    serve(job.id, job.fd, job.peer);
    std::unique_lock l(connMu);
    ++idle;
    const bool next = jobCv.wait_for(l, abort.get_token(), kKeepWorker, [&] { return !jobs.empty(); });
    --idle;
    if (!next) {
      // Joined later by Handle, unless Close took it already.
      if (auto it = workers.find(worker); it != workers.end()) {
        finished.push_back(std::move(it->second));
        workers.erase(it);
      }
      return;
    }
    job = jobs.front();
    jobs.pop_front();
  }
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
    // An idle connection gives its worker back. The limit holds per read;
    // a handshake, which bounds its own reads, puts it back when it ends.
    SetSocketTimeouts(fd, GetLimits().idle);
    for (;;) {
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
  conns.erase(id);
  connCv.notify_all();
}

void Server::endConnections() {
  {
    // Connected clients must not hold up a stop: end every connection.
    std::lock_guard l(connMu);
    for (auto& [id, c] : conns) shutdownConn(c.fd);
  }
  connCv.notify_all();
  // Nothing waits on the listener once the accept has returned, so no
  // worker starts after this.
  wg.Wait();
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard l(connMu);
    all.swap(workers);
  }
  all.clear();  // joins every worker: the stop ends their waits
  reap();
}

int Server::LiveConnectionsForTest() {
  std::lock_guard l(connMu);
  return static_cast<int>(conns.size());
}

}  // namespace ipc
