/*
 * Opens the Unix stream socket and moves bytes and separator-ended frames over it. Open sets the
 * socket's own time-outs, which bound the connect and the blocking sends of SendAll. SocketFrames
 * instead calls recv and send without blocking and sleeps in wait, which measures each poll
 * against the deadline last set. Bytes received past one frame stay in its buffer for the next
 * Read, so one SocketFrames must serve a connection for its whole life.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/spin.h"
#include "ipc/client/transport.h"

namespace ipc::client {

namespace {

using Clock = std::chrono::steady_clock;

void SetLimits(NativeConn fd, std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no limit, so Open calls this only
  // for limits above zero.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Frames read and written without blocking, each wait in poll for at most
// what is left before the deadline: a peer that trickles bytes cannot
// stretch a read past it. The framing is StringIpc's (separator, largest
// frame, the bytes before the end of the stream as the last frame).
class SocketFrames final : public Frames {
 public:
  explicit SocketFrames(int fd) : fd_(fd) {}
  void SetDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }

  core::Result<std::optional<std::string>> Read() override {
    for (;;) {
      // The buffer is searched before the socket is touched: when one chunk brought several
      // frames, each Read returns the next without another recv.
      if (const size_t at = buf_.find(kFrameSeparator, scanned_); at != std::string::npos) {
        std::string frame = buf_.substr(0, at);
        buf_.erase(0, at + kFrameSeparator.size());
        scanned_ = 0;
        return frame;
      }
      // Bytes left at the end of the stream make one last frame; the Read after that returns an
      // empty optional.
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string frame = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return frame;
      }
      if (buf_.size() >= kMaxBuffer) return core::Fail("token too long");
      // A separator may be split between two chunks, so its possible beginning is searched again.
      // With a 3-byte separator and 10 bytes buffered, the next search starts at 8.
      scanned_ = buf_.size() >= kFrameSeparator.size() ? buf_.size() - (kFrameSeparator.size() - 1) : 0;
      // The agent's answer often follows within microseconds: looked for
      // briefly before sleeping in poll, as the agent's side does.
      static core::SpinHistory history;
      char chunk[4096];
      ssize_t n = -1;
      int err = 0;
      core::SpinBriefly(
          [&] {
            // The size check above leaves room for at least one byte, so a result of 0 can only
            // mean the end of the stream. The cap keeps buf_ within kMaxBuffer.
            n = ::recv(fd_, chunk, std::min(sizeof chunk, kMaxBuffer - buf_.size()), MSG_DONTWAIT);
            err = n < 0 ? errno : 0;
            // True ends the spinning: data, end of stream or a real error. "Nothing yet" and an
            // interrupted call keep it looking.
            return n >= 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR);
          },
          history);
      if (n < 0) {
        if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
          return core::Fail(core::SysError("read", "ipc connection", err));
        if (auto st = wait(POLLIN); !st) return core::Fail(st.error());
        continue;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  core::Status Write(std::string_view msg) override {
    std::string out;
    out.reserve(msg.size() + kFrameSeparator.size());
    out.append(msg).append(kFrameSeparator);
    std::string_view rest(out);
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process. A send may take only part of the bytes; the loop goes on with the
      // rest.
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = wait(POLLOUT); !st) return st;
      } else if (errno != EINTR) {
        return core::Fail(core::SysError("write", "ipc connection", errno));
      }
    }
    return {};
  }

 private:
  // Until the socket is ready for `events` or the deadline passes.
  core::Status wait(short events) {
    for (;;) {
      int ms = -1;
      if (deadline_) {
        // Rounded up, so that 0.4 ms left still waits 1 ms and is not taken for a deadline already
        // reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return core::Fail("time limit reached");
        ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
      }
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, ms);
      // A hang-up or socket error also counts as ready; the recv or send that follows reports it.
      // A time-out (0) or an interruption goes round again and measures the time left anew.
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return core::Fail(core::SysError("poll", "ipc connection", errno));
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::string buf_;
  size_t scanned_ = 0;  // buf_ before this holds no separator start
  // Never reset: once set, Read only empties the buffer.
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<Frames> NewFrames(NativeConn fd) { return std::make_unique<SocketFrames>(fd); }

core::Result<NativeConn> Open(const std::string& path, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds first) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, which the copy below includes.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return core::Fail(core::Errorf("connect {}: invalid socket path", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::SysError("socket", path, errno));
  // Also bounds connect on a Unix socket whose backlog is full.
  if (timeout.count() > 0) SetLimits(fd, timeout);
  // Set last, so it replaces the per-step limit: with a time-out of 5000 ms and 1200 ms left, the
  // socket keeps 1200.
  if (first != timeout && first.count() > 0) SetLimits(fd, first);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, as close may change errno.
    const int err = errno;
    ::close(fd);
    return core::Fail(Transport(core::SysError("connect", path, err)));
  }
  return fd;
}

core::Status SendAll(NativeConn fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Blocks, so the socket's send time-out applies; when it runs out, the error is returned
    // though part of the bytes may have gone.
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
