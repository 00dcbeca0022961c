#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/spin.h"
#include "ipc/channel.h"
#include "logger/logger.h"

namespace ipc {

StringIpc::StringIpc(int fd, std::string_view spliter, logger::Logger* log)
    : m_(fd), t_(spliter), log_(log), buf_(kInitialBuffer) {}

core::Result<std::optional<std::string>> StringIpc::Read() {
  const size_t l = t_.size();
  for (;;) {
    // Look for the separator only where it has not been looked for yet.
    const size_t from = std::max(start_, scanned_);
    if (end_ > from) {
      const void* hit = memmem(buf_.data() + from, end_ - from, t_.data(), l);
      if (hit != nullptr) {
        const size_t at = static_cast<const char*>(hit) - buf_.data();
        std::string frame(buf_.data() + start_, at - start_);
        start_ = scanned_ = at + l;
        return frame;
      }
      if (end_ - start_ >= l) scanned_ = end_ - (l - 1);
    }
    if (eof_) {
      if (end_ == start_) return std::optional<std::string>();
      std::string frame(buf_.data() + start_, end_ - start_);
      start_ = scanned_ = end_;
      return frame;
    }
    if (end_ - start_ >= kMaxBuffer) return core::Fail("token too long");
    if (start_ == end_) start_ = end_ = scanned_ = 0;
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
      }
    }
    const ssize_t n = readSome(buf_.data() + end_, buf_.size() - end_);
    if (n < 0) return core::Fail(core::SysError("read", "ipc connection", errno));
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

// The peer's next frame often follows ours within microseconds: it is
// looked for briefly before the thread sleeps in read, since waking a
// sleeping thread costs more than that on virtual machines. Each connection
// has a thread of its own, so the connections of a process keep one record
// of how the spins fared: while peers are busy between frames (a handshake's
// exponentiations), the spins stop for everyone.
ssize_t StringIpc::readSome(char* p, size_t n) {
  static core::SpinHistory history;
  if (spin_) {
    ssize_t got = -1;
    int err = 0;
    core::SpinBriefly(
        [&] {
          got = ::recv(m_, p, n, MSG_DONTWAIT);
          err = got < 0 ? errno : 0;
          return got >= 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR);
        },
        history);
    if (got >= 0) return got;
    if (err == ENOTSOCK) {
      spin_ = false;
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      errno = err;
      return -1;
    }
  }
  ssize_t r;
  do {
    r = ::read(m_, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

core::Status StringIpc::Write(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + t_.size());
  out.append(msg).append(t_);
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL: a client that went away must not kill the process.
    const ssize_t n = ::send(m_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::Error err = core::SysError("write", "ipc connection", errno);
      if (log_ != nullptr) LOG_ERROR(*log_, "{}", err);
      return core::Fail(std::move(err));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace ipc
