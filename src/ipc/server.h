#pragma once
// The socket server and its action table.
//
// Server: one listening Unix stream socket at `address`, mode 0666: every
// local user may connect, and each connection is authorised by its peer's
// uid (SO_PEERCRED): root may use every action, any other uid only "auth"
// for its own account. Creation fails when a live socket of another
// process holds the path (first instance rule); a stale socket is replaced;
// any other file there is left alone and creation fails. Each accepted
// connection gets a worker thread of its own, at most kMaxConnections at
// once (further clients wait in the backlog); a uid other than root holds a
// few of them at most (a connection beyond is closed at once), and a
// connection idle or stalled in a handshake past its limit is closed. Close raises the stop signal,
// ends every open connection and pending handshake, waits for every worker
// and removes the socket; it is idempotent. Handle and Close may be called
// from different threads.
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/wait_group.h"
#include "ipc/records.h"

namespace ipc {

inline constexpr int kMaxConnections = 255;

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

class Router {
 public:
  void AddRoute(std::string name, Config config);
  // Exact, case-sensitive name; nullptr when unknown.
  const Config* Route(std::string_view name) const;

 private:
  std::map<std::string, Config, std::less<>> routeMap;
};

Router NewRouter();

class Server {
 public:
  static core::Result<std::unique_ptr<Server>> NewServer(const std::string& address, const Router& routeMap);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one connection and starts its worker; the accept error otherwise
  // (also once Close has been called).
  core::Status Handle();
  core::Status Close();

  int LiveConnectionsForTest();

 private:
  Server(std::string address, const Router& routeMap);
  void serve(uint64_t id, int fd, uid_t peer);

  std::string address_;
  const Router& routeMap;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: ends a pending accept
  unsigned long long inode_ = 0;  // of the socket file we created

  std::mutex lock;  // serialises Close
  bool stopped = false;
  std::stop_source abort;
  core::WaitGroup wg;

  // One worker thread per connection, joined by Handle once it has ended
  // (or by Close).
  struct Conn {
    int fd = -1;
    uid_t uid = 0;
    std::jthread worker;
  };
  std::mutex connMu;  // guards conns, finished, nextId
  std::condition_variable_any connCv;
  std::map<uint64_t, Conn> conns;
  std::vector<std::jthread> finished;
  uint64_t nextId = 0;
  void reap();
};

}  // namespace ipc
