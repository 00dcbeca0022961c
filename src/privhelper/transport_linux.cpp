#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "privhelper/transport.h"

namespace privhelper {

const core::Error& ErrorPeerClosed() {
  static const core::Error err("account helper connection closed");
  return err;
}

namespace {

// Reads exactly `out.size()` bytes, checking every segment's sender.
// `started` says whether bytes of this frame came before (EOF then is a
// cut frame, not a close).
core::Status readFull(int fd, std::span<uint8_t> out, const PeerRule* rule, bool started) {
  size_t got = 0;
  while (got < out.size()) {
    iovec iov{out.data() + got, out.size() - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SysError("recvmsg", "account helper socket", errno));
    if (n == 0) {
      if (!started && got == 0) return core::Fail(ErrorPeerClosed());
      return core::Fail(core::Wrapf("{}: cut frame", ErrorMalformed()));
    }
    if (rule) {
      const cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
          c->cmsg_len != CMSG_LEN(sizeof(ucred)))
        return core::Fail(core::Wrapf("{}: a frame without its sender's credentials", ErrorRefused()));
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      if (cred.uid != rule->uid || (rule->pid && cred.pid != *rule->pid))
        return core::Fail(core::Wrapf("{}: a frame from uid {} pid {}, not the agent's", ErrorRefused(), cred.uid,
                                      cred.pid));
    }
    got += static_cast<size_t>(n);
    started = true;
  }
  return {};
}

}  // namespace

core::Status PassCredentials(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return core::Fail(core::SysError("setsockopt SO_PASSCRED", "account helper socket", errno));
  return {};
}

core::Status SendFrame(int fd, std::span<const uint8_t> body) {
  Bytes frame = FrameHeader(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SysError("send", "account helper socket", errno));
    sent += static_cast<size_t>(n);
  }
  return {};
}

core::Result<Bytes> ReceiveFrame(int fd, size_t max, const PeerRule* rule) {
  uint8_t head[4];
  if (auto s = readFull(fd, head, rule, false); !s) return core::Fail(s.error());
  const size_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<size_t>(head[3]) << 24);
  if (size > max) return core::Fail(core::Wrapf("{}: a frame of {} bytes", ErrorMalformed(), size));
  Bytes body(size);
  if (auto s = readFull(fd, body, rule, true); !s) return core::Fail(s.error());
  return body;
}

}  // namespace privhelper
