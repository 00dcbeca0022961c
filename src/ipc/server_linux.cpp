#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ipc/ipc.h"
#include "core/env.h"
#include "core/os.h"
#include "ipc/ipc_internal.h"

namespace ipc {
namespace {

core::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well: with the 108 bytes of sun_path on Linux, the longest
  // path is 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return core::Fail(core::Errorf("listen unix {}: invalid socket path", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Whether a process accepts connections on the socket at `path`.
bool liveSocket(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // EAGAIN means a listener whose queue is full, so it counts as live; a stale socket file refuses
  // the connection instead.
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

// The folder part of a path: "/run/a.sock" gives "/run", "/a" gives "/" and "a" gives ".". The
// temporary folder is made there because rename cannot cross file systems.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Bound {
  int fd = -1;
  unsigned long long inode = 0;
};

// The socket PrepareListener made, until a server takes it.
std::mutex preparedMu;
std::string preparedAddress;  // guarded by preparedMu
Bound prepared;               // guarded by preparedMu

core::Result<Bound> bindListener(const std::string& address);

// The socket the service manager passed for `address` (socket activation:
// $LISTEN_PID is this process, descriptors 3.. are $LISTEN_FDS), or -1.
// The variables are taken the first time they are seen, then cleared so no
// child takes them. Each server gets a duplicate, so one that closes after
// a failed accept leaves the passed socket for the next; it is never
// unlinked (inode 0): the path is the service manager's.
int activatedFor(const std::string& address) {
  static std::mutex mu;
  static int passedFd = -1;        // guarded by mu
  static std::string passedPath;  // guarded by mu
  std::lock_guard lock(mu);
  for (const int candidate : core::TakeActivatedDescriptors()) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int type = 0, listening = 0;
    socklen_t tl = sizeof type, ll = sizeof listening;
    if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
        ::getsockopt(candidate, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
        ::getsockopt(candidate, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening)
      continue;
    const size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    passedFd = candidate;
    passedPath.assign(addr.sun_path, ::strnlen(addr.sun_path, pathLen));
    break;
  }
  return passedFd >= 0 && passedPath == address ? passedFd : -1;
}

}  // namespace

core::Status PrepareListener() {
  const std::string address = PipePath();
  if (activatedFor(address) >= 0) return {};
  auto bound = bindListener(address);
  if (!bound) return core::Fail(bound.error());
  std::lock_guard lock(preparedMu);
  if (prepared.fd >= 0) ::close(prepared.fd);
  prepared = *bound;
  preparedAddress = address;
  return {};
}

core::Result<std::unique_ptr<Server>> Server::NewServer(const std::string& address, const Router& routeMap) {
  std::unique_ptr<Server> s(new Server(address, routeMap));
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return core::Fail(core::SysError("eventfd", address, errno));
  {
    std::lock_guard lock(preparedMu);
    if (prepared.fd >= 0 && preparedAddress == address) {
      s->listener_ = prepared.fd;
      s->inode_ = prepared.inode;
      prepared = {};
      return s;
    }
  }
  if (const int passed = activatedFor(address); passed >= 0) {
    s->listener_ = ::fcntl(passed, F_DUPFD_CLOEXEC, 3);
    if (s->listener_ < 0) return core::Fail(core::SysError("dup", address, errno));
    s->inode_ = 0;
    return s;
  }
  auto bound = bindListener(address);
  if (!bound) return core::Fail(bound.error());
  s->listener_ = bound->fd;
  s->inode_ = bound->inode;
  return s;
}

namespace {

core::Result<Bound> bindListener(const std::string& address) {
  auto addr = unixAddress(address);
  if (!addr) return core::Fail(addr.error());
  struct stat st {};
  if (::lstat(address.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::Fail(core::Errorf("listen unix {}: file exists and is not a socket", address));
    if (liveSocket(*addr)) return core::Fail(core::Errorf("listen unix {}: address already in use", address));
  }
  Bound b;
  b.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b.fd < 0) return core::Fail(core::SysError("socket", address, errno));
  struct Guard {
    Bound& b;
    bool keep = false;
    ~Guard() {
      if (!keep) ::close(b.fd);
    }
  } guard{b};

  // Bind inside a private folder, set the mode there, then move the socket
  // into place: no client ever connects before it listens with its final
  // mode, and a stale socket is replaced in one step. Every local user may
  // connect; each connection is authorised by its peer's uid.
  std::string tmpl = dirOf(address) + "/.mervane-sock-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(core::SysError("mkdtemp", tmpl, errno));
  const std::string tmpPath = tmpl + "/s";
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(tmpl.c_str());
  };
  auto tmpAddr = unixAddress(tmpPath);
  if (!tmpAddr) {
    cleanup();
    return core::Fail(tmpAddr.error());
  }
  const mode_t mode = 0666;
  core::Error failed("");
  bool ok = false;
  if (::bind(b.fd, reinterpret_cast<const sockaddr*>(&*tmpAddr), sizeof *tmpAddr) != 0) {
    failed = core::SysError("bind", address, errno);
  } else if (::chmod(tmpPath.c_str(), mode) != 0) {
    failed = core::SysError("chmod", address, errno);
  } else if (::listen(b.fd, SOMAXCONN) != 0) {
    failed = core::SysError("listen", address, errno);
  } else if (::rename(tmpPath.c_str(), address.c_str()) != 0) {
    failed = core::SysError("rename", address, errno);
  } else {
    ok = true;
  }
  cleanup();
  if (!ok) return core::Fail(failed);
  if (::lstat(address.c_str(), &st) == 0) b.inode = st.st_ino;
  guard.keep = true;
  return b;
}

}  // namespace

Server::~Server() {
  (void)Close();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

core::Result<NativeConn> Server::acceptConn() {
  for (;;) {
    if (abort.stop_requested()) return core::Fail(core::Errorf("accept unix {}: use of closed network connection", address_));
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("poll", address_, errno));
    }
    if (p[1].revents != 0) continue;  // woken by Close
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
      return core::Fail(core::SysError("accept", address_, errno));
  }
}

core::Result<Peer> Server::peerOf(NativeConn fd) const {
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0)
    return core::Fail(core::SysError("getsockopt", address_, errno));
  return Peer{cred.uid, cred.uid == 0};
}

void Server::closeConn(NativeConn fd) { ::close(fd); }

// Ends the reads but keeps the descriptor open, so its number cannot be reused while the worker
// still holds it; the worker closes it.
void Server::shutdownConn(NativeConn fd) { ::shutdown(fd, SHUT_RDWR); }

core::Status Server::Close() {
  // A second caller waits here until the first has finished, then returns success at once.
  std::lock_guard guard(lock);
  if (stopped) return {};
  stopped = true;
  abort.request_stop();
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  endConnections();
  core::Status result;
  if (::close(listener_) != 0) {
    result = core::Fail(core::SysError("close", address_, errno));
    LOG_WARN(Log(), "ipc close failed {}", result.error());
  }
  listener_ = -1;
  // Remove the socket file unless another server has replaced it.
  struct stat st {};
  if (::lstat(address_.c_str(), &st) == 0 && st.st_ino == inode_ && S_ISSOCK(st.st_mode)) ::unlink(address_.c_str());
  return result;
}

}  // namespace ipc
