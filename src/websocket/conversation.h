#pragma once
// The conversation: all traffic of one cloud session. A reading worker
// takes text frames off the connection (which reads ahead on its own thread),
// decodes each envelope once, logs it and calls the handler the current
// route table names with the decoded `data`, one envelope at a time; a send
// worker writes the envelopes queued with BufferResponse. There is one
// conversation per process, Conversation(), reused for every connection:
// Reset and SetConn before each Run. When any worker fails, the conversation
// cancels its token and closes the connection, so that Run returns and the
// session can be re-established.
//
// Threads: BufferResponse, SetRouteMap and Close may be called from any
// thread at any time; Reset, SetConn and Run belong to the session thread,
// and Reset/SetConn only while Run is not executing.
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "websocket/connection_interface.h"
#include "websocket/message_route.h"

namespace websocket {

namespace detail {
struct Envelope;
}

// The envelope of every message in either direction.
struct Message {
  std::string Channel;
  core::json::Json Data;  // embedded as JSON, not as a string
  static constexpr auto JsonFields() {
    return std::make_tuple(core::json::F("channel", &Message::Channel),
                           core::json::F("data", &Message::Data));
  }
};

// "websocket timeout": the send queue stayed full for the whole time limit.
const core::Error& ErrorTimeout();
// "websocket message not sent": the conversation ended before the envelope
// was written (reported only through BufferResponseTracked).
const core::Error& ErrorNotSent();
// "websocket message not acknowledged": the connection ended before the
// peer showed it had read the envelope (BufferResponseAcked only).
const core::Error& ErrorNotAcked();
// "websocket conversation not started": no Reset has given it queues yet.
const core::Error& ErrorNotStarted();

class ConversationEngine {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kDefaultBufferResponseTimeout = std::chrono::seconds(10);

  ConversationEngine() = default;
  ConversationEngine(const ConversationEngine&) = delete;
  ConversationEngine& operator=(const ConversationEngine&) = delete;

  // New queues and a new token not derived from any other.
  void Reset();
  void SetConn(ConnectionPtr conn);
  // Replaces the route table; may be called from inside a handler.
  void SetRouteMap(RoutePtr route);
  // Closes the current connection, which ends a pending read and with it the
  // conversation. Nothing happens when no connection was ever set.
  core::Status Close();
  // Runs the reading and send workers and returns when both have ended.
  void Run();

  // Wraps `data` into an envelope for `chanName` and queues it. Waits while
  // an earlier envelope is still unsent, up to the queueing time limit
  // (ErrorTimeout). After the conversation has ended it returns success
  // without sending.
  template <typename T>
  core::Status BufferResponse(std::string_view chanName, const T& data) {
    auto env = encodeEnvelope(chanName, data);
    if (!env) return core::Fail(env.error());
    return queue(std::move(*env), nullptr);
  }

  // Like BufferResponse, and the future tells what became of the envelope:
  // success once the send worker wrote it; the write's error; ErrorNotSent
  // when the conversation ended first; or BufferResponse's own error.
  template <typename T>
  std::future<core::Status> BufferResponseTracked(std::string_view chanName, const T& data) {
    return tracked(chanName, data, false);
  }

  // Like BufferResponseTracked, but success only once the peer has read the
  // envelope: the send worker writes a ping right after it, and the pong to
  // that ping (WebSocket keeps order) arrives on the same connection.
  // ErrorNotAcked when the connection ends first. The future is always
  // resolved by the end of the conversation.
  template <typename T>
  std::future<core::Status> BufferResponseAcked(std::string_view chanName, const T& data) {
    return tracked(chanName, data, true);
  }

  // Takes one queued envelope and writes it as a text frame. Success without
  // writing when the conversation has ended.
  core::Status SendResponse();

  // The queueing time limit of BufferResponse (10 seconds by default).
  void SetBufferResponseTimeout(Duration limit);

  // Test-only: forget connection, route table, queues and settings.
  void ResetForTest();

 private:
  // Reports the fate of one tracked envelope exactly once; an envelope that
  // is dropped unreported counts as not sent.
  class Completion {
   public:
    ~Completion() { Report(core::Fail(ErrorNotSent())); }
    std::future<core::Status> Future() { return promise_.get_future(); }
    void Report(core::Status st) {
      if (!reported_.exchange(true)) promise_.set_value(std::move(st));
    }

   private:
    std::atomic<bool> reported_{false};
    std::promise<core::Status> promise_;
  };

  struct Outgoing {
    std::string bytes;
    std::string channel;
    size_t dataAt = 0;  // where the data starts in `bytes`, for the log line
    std::shared_ptr<Completion> done;
    bool acked = false;  // done waits for the pong to a ping sent after it
  };

  // Envelopes written and waiting for the pong to the ping that followed
  // them, by ping number; one per connection.
  struct Acks {
    std::mutex mu;
    uint64_t last = 0;
    bool ended = false;
    std::map<uint64_t, std::shared_ptr<Completion>> waiting;
    // Resolves every envelope up to the ping named by `payload`.
    void Pong(std::string_view payload);
    // The connection is over: every waiting envelope fails.
    void End();
  };

  // What one connection's workers share; replaced by Reset.
  struct Session {
    std::shared_ptr<core::Channel<Outgoing>> responseBuffer;
    std::stop_source stop;  // ends every worker of the connection
    ConnectionPtr conn;
    std::shared_ptr<Acks> acks;
  };

  // The compact text of Message{chanName, data}.
  template <typename T>
  static core::Result<Outgoing> encodeEnvelope(std::string_view chanName, const T& data) {
    try {
      Outgoing out;
      out.channel = std::string(chanName);
      out.bytes = "{\"channel\":" + core::json::Dump(core::json::Json(out.channel)) + ",\"data\":";
      out.dataAt = out.bytes.size();
      out.bytes += core::json::Dump(core::json::ToJson(data));
      out.bytes += '}';
      return out;
    } catch (const std::exception& e) {
      return core::Fail(core::Errorf("Fail to dump message: {}", e.what()));
    }
  }

  // The envelope queued with a future of what became of it; `acked`: only
  // once the peer has read it.
  template <typename T>
  std::future<core::Status> tracked(std::string_view chanName, const T& data, bool acked) {
    auto done = std::make_shared<Completion>();
    auto fut = done->Future();
    auto env = encodeEnvelope(chanName, data);
    if (!env) {
      done->Report(core::Fail(env.error()));
      return fut;
    }
    env->acked = acked;
    if (auto st = queue(std::move(*env), done); !st) done->Report(st);
    return fut;
  }

  Session snapshot() const;
  core::Status queue(Outgoing envelope, std::shared_ptr<Completion> done);
  core::Status readConn(const Session& s);
  void handleMessage(detail::Envelope& msg);
  core::Status sendResponse(const Session& s);
  core::Status pingAfter(const Session& s, std::shared_ptr<Completion> done);

  mutable std::mutex stateMu_;  // guards session_
  Session session_;  // no queues until the first Reset

  std::mutex lock_;  // guards routeMap_
  RoutePtr routeMap_;

  std::atomic<Duration> bufferResponseTimeout_{kDefaultBufferResponseTimeout};
};

// The single conversation of the process.
ConversationEngine& Conversation();

}  // namespace websocket
