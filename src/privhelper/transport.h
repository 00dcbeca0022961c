#pragma once
// Frames over a connected Unix stream socket (wire.h's framing). The
// receiving side of the helper turns on SO_PASSCRED, so the kernel stamps
// every segment with its sender's current pid and uid: a check made per
// frame still holds after the agent dropped its privileges, which the
// SO_PEERCRED of a socketpair (its creator's, at creation) would not show.
#include <sys/types.h>

#include <optional>
#include <span>

#include "core/error.h"
#include "privhelper/wire.h"

namespace privhelper {

// The peer closed the connection before a frame began.
const core::Error& ErrorPeerClosed();  // "account helper connection closed"

// Who may send: every segment of a frame must come from `uid` (and `pid`
// when set). Any other sender fails the frame.
struct PeerRule {
  uid_t uid = 0;
  std::optional<pid_t> pid;
};

// Turns on SO_PASSCRED for ReceiveFrame's checks; before the peer first
// writes, or what it wrote earlier carries no sender and is refused.
core::Status PassCredentials(int fd);
core::Status SendFrame(int fd, std::span<const uint8_t> body);
// A body of at most `max` bytes; a longer one fails before it is read.
// With `rule`, a frame from another sender fails with ErrorRefused.
core::Result<Bytes> ReceiveFrame(int fd, size_t max, const PeerRule* rule = nullptr);

}  // namespace privhelper
