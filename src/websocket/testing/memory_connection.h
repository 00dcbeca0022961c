#pragma once
// An in-process connection for tests of the conversation and of the modules
// that talk through it: the test plays the cloud side by delivering frames
// and reading what the agent wrote.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "websocket/connection_interface.h"

namespace websocket {

class MemoryConnection : public ConnectionInterface {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kDefaultWait = std::chrono::seconds(5);

  // Hands `frame` to a reader; returns once a ReadMessage took it, or an
  // error after `limit`, or when the connection is closed.
  core::Status Deliver(Frame frame, Duration limit = kDefaultWait);
  core::Status DeliverText(std::string text, Duration limit = kDefaultWait) {
    return Deliver(Frame{kTextMessage, std::move(text)}, limit);
  }
  // The oldest frame written and not yet taken, waiting up to `limit`;
  // ErrorClosed once closed with nothing left.
  core::Result<Frame> NextWritten(Duration limit = kDefaultWait);
  // Plays the peer's pong to a ping this connection wrote (a written frame
  // of type kPingMessage): the pong handler sees `payload`.
  void DeliverPong(std::string_view payload);
  // Every later WriteMessage fails with `err` (a broken link).
  void FailWrites(core::Error err);
  bool IsClosed() const;
  // True once closed, false when still open after `limit`.
  bool WaitClosed(Duration limit = kDefaultWait);

  core::Result<Frame> ReadMessage() override;
  core::Status WriteMessage(int type, std::string_view data) override;
  core::Status Close() override;
  core::Status WritePing(std::string_view payload) override;
  void OnPong(PongHandler handler) override;

  // "use of closed network connection": reading or writing after Close.
  static const core::Error& ErrorClosed();

 private:
  core::Channel<Frame> incoming_{0};
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Frame> written_;
  std::optional<core::Error> writeError_;
  bool closed_ = false;
  PongHandler onPong_;
};

}  // namespace websocket
