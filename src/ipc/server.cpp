// What the socket server and the named pipe server share: the action table,
// the connection limits, a worker per connection and the stop. Each platform
// file accepts, identifies the peer and closes (server_linux.cpp,
// server_windows.cpp).
#include <chrono>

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

size_t Server::live() const {
  size_t n = 0;
  for (const auto& [id, c] : conns) n += c.evicted ? 0 : 1;
  return n;
}

std::map<uint64_t, Server::Conn>::iterator Server::displaceable(const Peer& peer) {
  auto best = conns.end();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    const Conn& c = it->second;
    if (c.evicted || !c.waiting || (!peer.system && c.peer.system)) continue;
    if (best == conns.end() || c.since < best->second.since) best = it;
  }
  return best;
}

bool Server::room() const {
  if (live() < static_cast<size_t>(kMaxConnections)) return true;
  for (const auto& [id, c] : conns)
    if (!c.evicted && c.waiting) return true;
  return false;
}

void Server::setWaiting(uint64_t id, bool waiting) {
  std::lock_guard l(connMu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  it->second.waiting = waiting;
  it->second.since = std::chrono::steady_clock::now();
  if (waiting) connCv.notify_all();  // a slot Handle may make free
}

void Server::strike(const Peer& peer) {
  if (peer.system) return;
  std::lock_guard l(connMu);
  const auto now = std::chrono::steady_clock::now();
  Strikes& s = strikes[peer.id];
  while (!s.at.empty() && now - s.at.front() > kBadUidWindow) s.at.pop_front();
  s.at.push_back(now);
  if (s.at.size() >= static_cast<size_t>(kMaxBadConnections)) {
    s.refusedUntil = now + kBadUidWindow;
    s.at.clear();
    LOG_WARN(Log(), "uid {} keeps sending frames that are no request, refusing its connections for {} s", peer.id,
             kBadUidWindow.count());
  }
}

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
    // Beyond the limit, clients wait (in the backlog, for a free pipe
    // instance) until a worker ends or a connection waits for a request
    // (it can be displaced).
    std::unique_lock l(connMu);
    connCv.wait(l, abort.get_token(), [&] { return room(); });
  }
  auto conn = acceptConn();
  if (!conn) return failed(conn.error());
  auto peer = peerOf(*conn);
  if (!peer) {
    LOG_ERROR(Log(), "peer credentials unknown ({})", peer.error());
    closeConn(*conn);
    wg.Done();
    return {};
  }
  admit(*conn, *peer);
  return {};
}

void Server::admit(NativeConn fd, const Peer& peer) {
  {
    std::lock_guard l(connMu);
    auto refuse = [&](std::string_view why) {
      if (auto held = refuseLog.Admit(fmt::format("{}", peer.id)))
        LOG_WARN(Log(), "{}", logger::WithSuppressed(fmt::format("{} of uid {}, closing the new one", why, peer.id), *held));
      closeConn(fd);
      wg.Done();
    };
    if (!peer.system) {
      if (auto it = strikes.find(peer.id); it != strikes.end() && std::chrono::steady_clock::now() < it->second.refusedUntil) {
        refuse("refused connection");
        return;
      }
      int same = 0, notSystem = 0;
      for (const auto& [id, c] : conns) {
        if (c.evicted) continue;
        same += c.peer.id == peer.id ? 1 : 0;
        notSystem += !c.peer.system ? 1 : 0;
      }
      if (same >= kMaxConnectionsPerUser || notSystem >= kMaxConnectionsNotRoot) {
        refuse("too many connections");
        return;
      }
    }
    if (live() >= static_cast<size_t>(kMaxConnections)) {
      auto victim = displaceable(peer);
      if (victim == conns.end()) {
        refuse("no free slot for a connection");
        return;
      }
      // Waiting for a request holds no sign-in: the longest waiter makes room.
      if (auto held = evictLog.Admit())
        LOG_INFO(Log(), "every slot taken, closing the connection idle longest (uid {}; {} more since)",
                 victim->second.peer.id, *held);
      victim->second.evicted = true;
      shutdownConn(victim->second.fd);
    }
    const uint64_t id = nextId++;
    conns[id] = Conn{fd, peer, true, std::chrono::steady_clock::now(), false};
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
  bool bad = false;
  {
    ConnectionState conn;
    conn.peer = peer;
    StringIpc s(fd, kFrameSeparator, &Log());
    conn.framing = &s;
    ChannelPipe pipe(s);
    const Limits& limits = GetLimits();
    // The first request within the handshake limit of accept, each later one
    // within the idle limit of the last answer: one deadline for all the
    // reads of a request, however the bytes trickle in.
    auto next = std::chrono::steady_clock::now() + limits.handshake;
    for (;;) {
      s.SetDeadline(next);
      setWaiting(id, true);
      auto msg = pipe.Read();
      setWaiting(id, false);
      if (!msg) {
        bool evicted = false;
        {
          std::lock_guard l(connMu);
          evicted = conns.at(id).evicted;
        }
        if (s.DeadlinePassed()) {
          LOG_INFO(Log(), "no request before the connection's deadline, closing it");
        } else if (!evicted && !abort.stop_requested()) {
          LOG_ERROR(Log(), "channel closed unexpectedly ({})", msg.error());
          bad = true;
        }
        break;
      }
      if (!*msg) {
        LOG_DEBUG(Log(), "channel closed by client");
        break;
      }
      // The answer's writes are bounded too (a client that reads nothing).
      s.SetDeadline(std::chrono::steady_clock::now() + limits.handshake);
      if (!handleRequest(conn, **msg, pipe, routeMap, abort.get_token())) {
        bad = conn.badFrames >= kMaxBadFrames;
        if (bad) {
          LOG_INFO(Log(), "too many frames that are no request, closing the connection");
        } else {
          LOG_INFO(Log(), "handshake deadline passed, closing the connection");
        }
        break;
      }
      next = std::chrono::steady_clock::now() + limits.idle;
    }
  }
  if (bad) strike(peer);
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
  return static_cast<int>(live());
}

}  // namespace ipc
