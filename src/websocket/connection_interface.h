#pragma once
// The connection as the conversation sees it: one WebSocket session that
// reads and writes whole frames. Implementations must allow Close() from any
// thread while another thread is blocked in ReadMessage(); the pending read
// then returns an error. WriteMessage is only called from one thread at a
// time (the send worker), concurrently with ReadMessage.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace websocket {

// WebSocket opcodes as the engine uses them.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kPingMessage = 9;

struct Frame {
  int type = kTextMessage;
  std::string data;
};

class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  // The next data frame, or an error once the connection is closed or broken.
  virtual core::Result<Frame> ReadMessage() = 0;
  // Writes `data` as one frame of `type`.
  virtual core::Status WriteMessage(int type, std::string_view data) = 0;
  // Ends the connection; a second call is harmless.
  virtual core::Status Close() = 0;

  // A ping with `payload`, written after everything WriteMessage wrote
  // before (same thread). The peer answers after reading all of that, so its
  // pong proves the earlier frames arrived.
  virtual core::Status WritePing(std::string_view payload) {
    (void)payload;
    return core::Fail("websocket: this connection cannot ping");
  }
  // Called with the payload of every pong received, on the connection's
  // own thread; an empty function stops the calls. Returns at once.
  using PongHandler = std::function<void(std::string_view payload)>;
  virtual void OnPong(PongHandler handler) { (void)handler; }
};

using ConnectionPtr = std::shared_ptr<ConnectionInterface>;

}  // namespace websocket
