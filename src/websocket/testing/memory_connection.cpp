/*
 * Two queues stand in for the network link: frames for the reader pass through a hand-off channel,
 * and frames from the writer collect in a deque that NextWritten empties in order. mu_ guards the
 * deque, the write error, the closed flag and the pong handler, while cv_ wakes the test's waits
 * on a write or on Close.
 */
#include "websocket/testing/memory_connection.h"

namespace websocket {

const core::Error& MemoryConnection::ErrorClosed() {
  static const core::Error e("use of closed network connection");
  return e;
}

core::Status MemoryConnection::Deliver(Frame frame, Duration limit) {
  return incoming_.Send(std::move(frame), {}, limit);
}

core::Result<Frame> MemoryConnection::NextWritten(Duration limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !written_.empty() || closed_; }))
    return core::Fail("no frame written in time");
  // The wait did not time out, so an empty deque here can only mean closed_ is set.
  if (written_.empty()) return core::Fail(ErrorClosed());
  Frame f = std::move(written_.front());
  written_.pop_front();
  return f;
}

void MemoryConnection::FailWrites(core::Error err) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(err);
}

bool MemoryConnection::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool MemoryConnection::WaitClosed(Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

core::Result<Frame> MemoryConnection::ReadMessage() {
  auto f = incoming_.Receive();
  if (!f) return core::Fail(ErrorClosed());
  return f;
}

core::Status MemoryConnection::WriteMessage(int type, std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrorClosed());
  if (writeError_) return core::Fail(*writeError_);
  written_.push_back(Frame{type, std::string(data)});
  cv_.notify_all();
  return {};
}

core::Status MemoryConnection::WritePing(std::string_view payload) {
  return WriteMessage(kPingMessage, payload);
}

void MemoryConnection::OnPong(PongHandler handler) {
  std::lock_guard lock(mu_);
  onPong_ = std::move(handler);
}

void MemoryConnection::DeliverPong(std::string_view payload) {
  PongHandler h;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Copied under the lock and called after it, so the handler may write or close on this
    // connection without deadlocking on mu_.
    h = onPong_;
  }
  if (h) h(payload);
}

core::Status MemoryConnection::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // Ends a blocked ReadMessage, which waits on the channel and not on cv_.
  incoming_.Close();
  return {};
}

}  // namespace websocket
