#pragma once
// The connection as the conversation sees it: one WebSocket session that
// reads and writes whole frames. Implementations must allow Close() from any
// thread while another thread is blocked in ReadMessage(); the pending read
// then returns an error. WriteMessage is only called from one thread at a
// time (the send worker), concurrently with ReadMessage.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace websocket {

// WebSocket opcodes as the engine uses them.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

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
};

using ConnectionPtr = std::shared_ptr<ConnectionInterface>;

}  // namespace websocket
