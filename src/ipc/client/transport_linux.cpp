/*
 * Implements the client's connection as a Unix stream socket whose time-outs are socket options,
 * so they set the limit for connect, reads and writes alike.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc/client/transport.h"

namespace ipc::client {

void SetLimits(NativeConn fd, std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 µs. Zero gives an all-zero timeval, which the kernel takes as
  // no limit.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

core::Result<NativeConn> Open(const std::string& path, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds first) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path as long as sun_path is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return core::Fail(core::Errorf("connect {}: invalid socket path", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::SysError("socket", path, errno));
  // Also bounds connect on a Unix socket whose backlog is full.
  if (timeout.count() > 0) SetLimits(fd, timeout);
  // Set second, so the connect's own limit replaces the general one.
  if (first != timeout && first.count() > 0) SetLimits(fd, first);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Fail(Transport(core::SysError("connect", path, err)));
  }
  return fd;
}

core::Status SendAll(NativeConn fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a gone peer into an EPIPE error instead of a signal that would end the
    // process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("write", "ipc connection", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void CloseConn(NativeConn fd) { ::close(fd); }

}  // namespace ipc::client
