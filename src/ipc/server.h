#pragma once
// The socket server and its action table.
//
// Server: one listening Unix stream socket at `address` (on Windows the
// named pipe of that name, see server_windows.cpp), mode 0666: every
// local user may connect, and each connection is authorised by its peer's
// uid (SO_PEERCRED): root may use every action, any other uid only "auth"
// for its own account. Creation fails when a live socket of another
// process holds the path (first instance rule); a stale socket is replaced;
// any other file there is left alone and creation fails. Each accepted
// connection has a worker thread to itself, at most kMaxConnections at
// once (further clients wait in the backlog); a uid other than root holds a
// few of them at most (a connection beyond is closed at once), and a
// connection idle or stalled in a handshake past its limit is closed. Close raises the stop signal,
// ends every open connection and pending handshake, waits for every worker
// and removes the socket; it is idempotent. Handle and Close may be called
// from different threads.
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/wait_group.h"
#include "ipc/channel.h"
#include "ipc/records.h"
#include "logger/logger.h"

namespace ipc {
namespace pipe {
class Listener;
}

// A local account as the operating system names it: a uid, on Windows the
// text of its SID.
#ifdef _WIN32
using AccountId = std::string;
#else
using AccountId = uid_t;
#endif

// The account of the process at the other end of a connection (SO_PEERCRED;
// on Windows the pipe client's process token). `system` is root, on
// Windows LocalSystem or an enabled member of Administrators: it may use
// every action and sign in any account.
struct Peer {
  AccountId id{};
  bool system = false;
};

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
  void serve(uint64_t id, NativeConn fd, Peer peer);
  // The shared part of Handle once a connection is accepted: the per-account
  // limits, then the connection's worker. Ends the accept's wait-group entry.
  void admit(NativeConn fd, const Peer& peer);
  // The shared part of Close: waits for a running accept, ends every
  // connection and joins every worker.
  void endConnections();
  // Per platform: waits for the next connection (an error once the stop is
  // raised), and the account at its other end.
  core::Result<NativeConn> acceptConn();
  core::Result<Peer> peerOf(NativeConn fd) const;
  // Per platform: close the connection, or end its pending and later reads.
  static void closeConn(NativeConn fd);
  static void shutdownConn(NativeConn fd);

  std::string address_;
  const Router& routeMap;
#ifdef _WIN32
  std::unique_ptr<pipe::Listener> listener_;
#else
  int listener_ = -1;
  int wake_ = -1;  // eventfd: ends a pending accept
  unsigned long long inode_ = 0;  // of the socket file we created
#endif

  std::mutex lock;  // serialises Close
  bool stopped = false;
  std::stop_source abort;
  core::WaitGroup wg;

  // A worker thread per open connection. A worker whose connection ended
  // waits kKeepWorker for the next one before it ends (a new thread and its
  // per-thread library state cost more than a sign-in's round trips);
  // ended workers are joined by Handle, the rest by Close.
  struct Conn {
    NativeConn fd{};
    Peer peer;
    bool waiting = false;  // for the next request (first or later)
    std::chrono::steady_clock::time_point since;  // of that wait
    bool evicted = false;  // closed to make room, not counted
  };
  // Per uid other than root: connections closed for bad frames, and until
  // when new ones are refused.
  struct Strikes {
    std::deque<std::chrono::steady_clock::time_point> at;
    std::chrono::steady_clock::time_point refusedUntil{};
  };
  struct Job {
    uint64_t id = 0;
    NativeConn fd{};
    Peer peer;
  };
  std::mutex connMu;  // guards everything below
  std::condition_variable_any connCv;  // a connection ended
  std::condition_variable_any jobCv;   // a connection for an idle worker
  std::map<uint64_t, Conn> conns;
  std::map<uint64_t, std::jthread> workers;
  std::vector<std::jthread> finished;
  std::deque<Job> jobs;
  std::map<AccountId, Strikes> strikes;
  logger::RepeatLimiter evictLog{std::chrono::seconds(10)};
  // One line an interval per uid for refused connections, however fast it connects.
  logger::RepeatLimiter refuseLog{std::chrono::seconds(10), 1024};
  size_t idle = 0;  // workers waiting for a connection
  uint64_t nextId = 0, nextWorker = 0;
  void work(uint64_t worker, Job job);
  void reap();
  // Under connMu: connections that hold a slot, and the one to close for a
  // newcomer of `peer` when all are taken (none: nobody may be displaced).
  size_t live() const;
  std::map<uint64_t, Conn>::iterator displaceable(const Peer& peer);
  // Under connMu: whether a slot is free or can be made free for root.
  bool room() const;
  void setWaiting(uint64_t id, bool waiting);
  void strike(const Peer& peer);
};

}  // namespace ipc
