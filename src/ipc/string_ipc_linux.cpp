#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/spin.h"
#include "ipc/channel.h"
#include "ipc/string_ipc_internal.h"

namespace ipc {
namespace {

// Waits until `fd` is ready for `events` or `left` has passed; false then.
core::Result<bool> ready(int fd, short events, std::chrono::milliseconds left) {
  pollfd p{fd, events, 0};
  const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return core::Fail(core::SysError("poll", "ipc connection", errno));
  return r > 0;
}

}  // namespace

// The peer's next frame often follows ours within microseconds: it is
// looked for briefly before the thread sleeps in read, since waking a
// sleeping thread costs more than that on virtual machines. Each connection
// has a thread of its own, so the connections of a process keep one record
// of how the spins fared: while peers are busy between frames (a handshake's
// exponentiations), the spins stop for everyone. With more connections open
// than this process has CPUs, a spin only takes a CPU another connection's
// thread could use, so then nobody spins.
core::Result<size_t> StringIpc::readSome(char* p, size_t n) {
  static core::SpinHistory history;
  if (spin_ && OpenChannels().load(std::memory_order_relaxed) <= core::AllowedCpus()) {
    ssize_t got = -1;
    int err = 0;
    core::SpinBriefly(
        [&] {
          got = ::recv(m_, p, n, MSG_DONTWAIT);
          err = got < 0 ? errno : 0;
          return got >= 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR);
        },
        history);
    if (got >= 0) return static_cast<size_t>(got);
    if (err == ENOTSOCK) {
      spin_ = false;
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      return core::Fail(core::SysError("read", "ipc connection", err));
    }
  }
  ssize_t r;
  do {
    // With a deadline, each wait gets what is left of it.
    for (;;) {
      auto rest = left();
      if (!rest) return core::Fail(rest.error());
      if (!*rest) break;
      auto in = ready(m_, POLLIN, **rest);
      if (!in) return core::Fail(in.error());
      if (*in) break;
    }
    r = ::read(m_, p, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return core::Fail(core::SysError("read", "ipc connection", errno));
  return static_cast<size_t>(r);
}

core::Status StringIpc::writeAll(std::string_view out) {
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL: a client that went away must not kill the process.
    auto rest = left();
    if (!rest) return core::Fail(rest.error());
    const int flags = MSG_NOSIGNAL | (*rest ? MSG_DONTWAIT : 0);
    const ssize_t n = ::send(m_, out.data() + done, out.size() - done, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (*rest && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto out_ = ready(m_, POLLOUT, **rest);
        if (!out_) return core::Fail(out_.error());
        continue;
      }
      return core::Fail(core::SysError("write", "ipc connection", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace ipc
