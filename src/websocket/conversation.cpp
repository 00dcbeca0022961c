#include "websocket/conversation.h"

#include <malloc.h>

#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json_budget.h"
#include "protocol/protocol.h"
#include "protocol/user_answer.h"
#include "websocket/conversation_internal.h"
#include "websocket/websocket_log.h"

namespace websocket {

PLENX_COMPONENT_LOGGER(Log, "lib_websocket")

const core::Error& ErrorTimeout() {
  static const core::Error e("websocket timeout");
  return e;
}
const core::Error& ErrorNotSent() {
  static const core::Error e("websocket message not sent");
  return e;
}
const core::Error& ErrorNotAcked() {
  static const core::Error e("websocket message not acknowledged");
  return e;
}
const core::Error& ErrorNotStarted() {
  static const core::Error e("websocket conversation not started");
  return e;
}

namespace detail {
namespace {

// The channel of an envelope; `data` is taken out of the parsed object
// rather than copied by a record decode.
struct Head {
  std::string Channel;
  static constexpr auto JsonFields() { return std::make_tuple(core::json::F("channel", &Head::Channel)); }
};

}  // namespace

core::Result<Envelope> decodeEnvelope(std::string text) {
  core::json::MemberText member;
  auto whole = core::json::Parse(text, "data", member);
  if (!whole) return core::Fail(whole.error());
  Head head;
  if (auto st = core::json::FromJson(*whole, head); !st) return core::Fail(st.error());
  Envelope env;
  env.channel = std::move(head.Channel);
  if (member.key.empty()) {
    env.data = core::json::Json(core::json::Json::value_t::discarded);
  } else {
    env.data = std::move((*whole)[member.key]);
    env.dataAt = static_cast<size_t>(member.value.data() - text.data());
    env.dataSize = member.value.size();
  }
  env.text = std::move(text);
  return env;
}

namespace {

// cutForLog of a text of which `head` is the start (at least limit + 1
// bytes of it, or all) and `total` the length.
std::string cutKnownLength(std::string head, size_t total, size_t limit) {
  if (total <= limit) return head;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
  head.resize(cut);
  return head + fmt::format(" ... ({} bytes left out)", total - cut);
}

}  // namespace

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::string cutForLog(std::string text, size_t limit) {
  const size_t total = text.size();
  return cutKnownLength(std::move(text), total, limit);
}

std::string filterOutSensitive(const Envelope& msg, bool logSensitive) {
  std::string out = "[" + msg.channel + "] ";
  if (msg.channel == protocol::kChannelUser) {
    // Rendered record by record and kept only up to the cut: a large
    // answer's masked copy would cost as much as the answer.
    size_t total = out.size();
    const bool ok = protocol::WriteUserInfos(msg.data, !logSensitive, [&](std::string_view piece) {
      total += piece.size();
      if (out.size() <= kLogRenderLimit) out.append(piece.substr(0, kLogRenderLimit + 1 - out.size()));
    });
    if (!ok) return "[" + msg.channel + "] ";
    return cutKnownLength(std::move(out), total, kLogRenderLimit);
  }
  if (msg.channel == protocol::kChannelDeviceMetaKey && !logSensitive) return out;
  if (msg.channel == protocol::kChannelDeviceUpgrade) {
    auto offer = core::json::DecodeValue<protocol::DeviceUpgrade>(msg.data);
    if (!offer) return out;
    // A pre-signed download address carries its token in the query.
    if (!logSensitive) offer->Url = protocol::MaskUrl(offer->Url);
    return cutForLog(out + core::json::Encode(*offer));
  }
  return cutForLog(out.append(msg.DataText()));
}

}  // namespace detail

ConversationEngine::Session ConversationEngine::snapshot() const {
  std::lock_guard lock(stateMu_);
  return session_;
}

namespace {
constexpr std::string_view kAckPrefix = "ack-";
}  // namespace

void ConversationEngine::Acks::Pong(std::string_view payload) {
  // Keep-alive pongs carry no number and resolve nothing.
  if (!payload.starts_with(kAckPrefix)) return;
  uint64_t n = 0;
  const auto digits = payload.substr(kAckPrefix.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ptr != digits.data() + digits.size())
    return;
  std::vector<std::shared_ptr<Completion>> done;
  {
    std::lock_guard lock(mu);
    // Pongs come in the order of the pings: this one also covers earlier ones.
    for (auto it = waiting.begin(); it != waiting.end() && it->first <= n; it = waiting.erase(it))
      done.push_back(std::move(it->second));
  }
  for (auto& d : done) d->Report(core::Ok());
}

void ConversationEngine::Acks::End() {
  std::map<uint64_t, std::shared_ptr<Completion>> left;
  {
    std::lock_guard lock(mu);
    ended = true;
    left.swap(waiting);
  }
  for (auto& [n, d] : left) d->Report(core::Fail(ErrorNotAcked()));
}

void ConversationEngine::Reset() {
  std::lock_guard lock(stateMu_);
  session_.responseBuffer = std::make_shared<core::Channel<Outgoing>>(1);
  session_.stop = std::stop_source();
  session_.acks = std::make_shared<Acks>();
}

void ConversationEngine::SetConn(ConnectionPtr conn) {
  std::lock_guard lock(stateMu_);
  session_.conn = std::move(conn);
}

void ConversationEngine::SetRouteMap(RoutePtr route) {
  std::lock_guard lock(lock_);
  routeMap_ = std::move(route);
}

core::Status ConversationEngine::Close() {
  ConnectionPtr conn = snapshot().conn;
  if (!conn) return {};
  return conn->Close();
}

void ConversationEngine::SetBufferResponseTimeout(Duration limit) {
  bufferResponseTimeout_.store(limit);
}

void ConversationEngine::ResetForTest() {
  {
    std::lock_guard lock(stateMu_);
    session_ = Session{};
  }
  SetRouteMap(nullptr);
  SetBufferResponseTimeout(kDefaultBufferResponseTimeout);
}

void ConversationEngine::Run() {
  const Session s = snapshot();
  if (!s.responseBuffer || !s.conn) {
    LOG_WARN(Log(), "{}", ErrorNotStarted());
    return;
  }
  auto worker = [&s](auto step, std::vector<const char*> doneTexts) {
    return std::jthread([&s, step, doneTexts] {
      const std::stop_token token = s.stop.get_token();
      while (!token.stop_requested()) {
        if (auto st = step(); !st) {
          LOG_WARN(Log(), "{}", logger::Outside(st.error()));
          // A copy, because request_stop is not const.
          std::stop_source abort = s.stop;
          abort.request_stop();
          // Without this the reading worker would sit in its read until the
          // peer happens to send again, and the session would look alive
          // while nothing is handled or sent.
          (void)s.conn->Close();
          break;
        }
      }
      for (const char* text : doneTexts) LOG_INFO(Log(), "{}", text);
    });
  };
  s.conn->OnPong([acks = s.acks](std::string_view payload) { acks->Pong(payload); });
  {
    // Reading and handling share one thread: the connection already reads
    // ahead on its own, and a hand-over per envelope between two workers
    // cost more than the envelope's work.
    std::jthread reader = worker([this, &s] { return readConn(s); },
                                 {"readConn thread done", "handle message thread done"});
    std::jthread sender = worker([this, &s] { return sendResponse(s); }, {"send response thread done"});
  }
  // An envelope still queued will never be written by this conversation:
  // drop it so that tracked senders learn so, and so that later producers do
  // not wait for room.
  s.responseBuffer->Close();
  // A pong can no longer come: what waited for one goes out again later.
  s.conn->OnPong({});
  s.acks->End();
}

core::Status ConversationEngine::readConn(const Session& s) {
  auto frame = s.conn->ReadMessage();
  if (!frame) return core::Fail(frame.error());
  if (s.stop.stop_requested()) return {};  // another worker failed: the frame is dropped
  if (frame->type != kTextMessage) return core::Fail("Fail to get text message");
  const size_t frameSize = frame->data.size();
  auto msg = detail::decodeEnvelope(std::move(frame->data));
  if (!msg) {
    auto err = core::Wrapf("Fail to load message json: {}", msg.error());
    // Valid JSON that the parser refuses (too deep, a number beyond a
    // double, a tree too large for its text) fails this message only; the
    // peer is still speaking JSON, and may send such frames at any rate.
    const core::Error& e = msg.error();
    const char* refusal = core::Is(e, core::json::ErrorTooDeep())      ? "depth"
                          : core::Is(e, core::json::ErrorNumberRange()) ? "number"
                          : core::Is(e, core::json::ErrorTooLarge())    ? "size"
                                                                        : nullptr;
    if (refusal != nullptr) {
      static logger::RepeatLimiter refused;
      LOG_WARN_LIMITED(refused, refusal, Log(), "{}", logger::Outside(err));
      if (frameSize >= detail::kTrimAfterBytes) detail::ReturnFreeMemory();
      return {};
    }
    return core::Fail(std::move(err));
  }
  handleMessage(*msg);
  if (frameSize >= detail::kTrimAfterBytes) {
    // A large answer's tree and records are gone by now; give their pages
    // back rather than keep them for the agent's idle life.
    *msg = {};
    detail::ReturnFreeMemory();
  }
  return {};
}

void ConversationEngine::handleMessage(detail::Envelope& msg) {
  if (Log().Enabled(logger::Level::Info)) {
    const std::string line = detail::filterOutSensitive(msg);
    // The frame's text is not needed past its log line.
    std::string().swap(msg.text);
    LOG_INFO(Log(), "<<< {}", logger::Outside(line, line.size()));
  } else {
    std::string().swap(msg.text);
  }

  HandlerPtr handler;
  {
    std::lock_guard lock(lock_);
    if (routeMap_) handler = routeMap_->Route(msg.channel);
  }
  if (!handler) {
    static logger::RepeatLimiter unknown;
    LOG_WARN_LIMITED(unknown, msg.channel, Log(), "Unknown message '{}'", logger::Outside(msg.channel));
    return;
  }
  LOG_INFO(Log(), "Handle message '{}' start", msg.channel);
  try {
    handler->Take(std::move(msg.data));
  } catch (const std::exception& e) {
    // A handler's failure must not take the session down.
    LOG_ERROR(Log(), "Handle message '{}' failed: {}", msg.channel,
              logger::Outside(e.what(), logger::kOutsideErrorMax));
  }
  LOG_INFO(Log(), "Handle message '{}' done", msg.channel);
}

core::Status ConversationEngine::SendResponse() {
  const Session s = snapshot();
  if (!s.responseBuffer) return core::Fail(ErrorNotStarted());
  return sendResponse(s);
}

core::Status ConversationEngine::sendResponse(const Session& s) {
  auto item = s.responseBuffer->Receive(s.stop.get_token());
  if (!item) return {};
  // The data is the envelope's text from dataAt up to its closing brace.
  const std::string_view data = std::string_view(item->bytes).substr(item->dataAt);
  if (Log().Enabled(logger::Level::Info)) {
    // Outgoing data carries the cloud's and the files' bytes too (records
    // echoed back, the log tails of a report).
    const std::string shown = detail::cutForLog(std::string(data.substr(0, data.size() - 1)));
    LOG_INFO(Log(), ">>> [{}] {}", item->channel, logger::Outside(shown, shown.size()));
  }
  core::Status st = core::Fail(ErrorNotStarted());
  if (s.conn) st = s.conn->WriteMessage(kTextMessage, item->bytes);
  if (!st) {
    // End the conversation before telling the producer, so that whatever it
    // queues next is refused rather than left waiting behind a dead link.
    std::stop_source abort = s.stop;
    abort.request_stop();
  }
  if (st && item->acked) return pingAfter(s, std::move(item->done));
  if (item->done) item->done->Report(st);
  return st;
}

core::Status ConversationEngine::pingAfter(const Session& s, std::shared_ptr<Completion> done) {
  uint64_t n = 0;
  {
    std::lock_guard lock(s.acks->mu);
    if (s.acks->ended) {
      done->Report(core::Fail(ErrorNotAcked()));
      return {};
    }
    n = ++s.acks->last;
    // Waiting before the ping goes out: its pong may come at once.
    s.acks->waiting.emplace(n, done);
  }
  auto st = s.conn->WritePing(fmt::format("{}{}", kAckPrefix, n));
  if (!st) {
    std::stop_source abort = s.stop;
    abort.request_stop();
    {
      std::lock_guard lock(s.acks->mu);
      s.acks->waiting.erase(n);
    }
    done->Report(core::Fail(ErrorNotAcked()));
  }
  return st;
}

core::Status ConversationEngine::queue(Outgoing envelope, std::shared_ptr<Completion> done) {
  const Session s = snapshot();
  if (!s.responseBuffer) return core::Fail(ErrorNotStarted());
  if (s.stop.stop_requested()) {
    if (done) done->Report(core::Fail(ErrorNotSent()));
    return {};
  }
  envelope.done = done;
  auto st = s.responseBuffer->Send(std::move(envelope), s.stop.get_token(), bufferResponseTimeout_.load());
  if (st) return {};
  if (core::Is(st.error(), core::ErrDeadline())) return core::Fail(ErrorTimeout());
  // Cancelled or closed: the conversation has ended, the envelope is dropped.
  if (done) done->Report(core::Fail(ErrorNotSent()));
  return {};
}

ConversationEngine& Conversation() {
  static ConversationEngine instance;
  return instance;
}

}  // namespace websocket
