#include "websocket/conversation.h"

#include <thread>

#include <fmt/format.h>

#include "protocol/protocol.h"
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

std::string cutForLog(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const size_t left = text.size() - cut;
  text.resize(cut);
  return text + fmt::format(" ... ({} bytes left out)", left);
}

std::string filterOutSensitive(const Envelope& msg, bool logSensitive) {
  std::string out = "[" + msg.channel + "] ";
  if (msg.channel == protocol::kChannelUser) {
    auto infos = core::json::DecodeValue<protocol::UserInfos>(msg.data);
    if (!infos) return out;
    if (!logSensitive) protocol::MaskSensitive(*infos);
    return cutForLog(out + core::json::Encode(*infos));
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

void ConversationEngine::Reset() {
  std::lock_guard lock(stateMu_);
  session_.requestBuffer = std::make_shared<core::Channel<detail::Envelope>>(0);
  session_.responseBuffer = std::make_shared<core::Channel<Outgoing>>(1);
  session_.ctx = std::stop_source();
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
  if (!s.requestBuffer || !s.conn) {
    LOG_WARN(Log(), "{}", ErrorNotStarted());
    return;
  }
  auto worker = [&s](auto step, const char* doneText) {
    return std::jthread([&s, step, doneText] {
      const std::stop_token token = s.ctx.get_token();
      while (!token.stop_requested()) {
        if (auto st = step(); !st) {
          LOG_WARN(Log(), "{}", st.error());
          // A copy, because request_stop is not const.
          std::stop_source abort = s.ctx;
          abort.request_stop();
          // Without this the read worker would sit in its read until the
          // peer happens to send again, and the session would look alive
          // while nothing is handled or sent.
          (void)s.conn->Close();
          break;
        }
      }
      LOG_INFO(Log(), "{}", doneText);
    });
  };
  {
    std::jthread reader = worker([this, &s] { return readConn(s); }, "readConn thread done");
    std::jthread handler =
        worker([this, &s] { return handleMessage(s); }, "handle message thread done");
    std::jthread sender =
        worker([this, &s] { return sendResponse(s); }, "send response thread done");
  }
  // An envelope still queued will never be written by this conversation:
  // drop it so that tracked senders learn so, and so that later producers do
  // not wait for room.
  s.responseBuffer->Close();
}

core::Status ConversationEngine::readConn(const Session& s) {
  auto frame = s.conn->ReadMessage();
  if (!frame) return core::Fail(frame.error());
  if (frame->type != kTextMessage) return core::Fail("Fail to get text message");
  auto msg = detail::decodeEnvelope(std::move(frame->data));
  if (!msg) {
    auto err = core::Wrapf("Fail to load message json: {}", msg.error());
    // Valid JSON that the parser refuses (too deep, a number beyond a
    // double) fails this message only; the peer is still speaking JSON.
    if (core::Is(msg.error(), core::json::ErrorTooDeep()) ||
        core::Is(msg.error(), core::json::ErrorNumberRange())) {
      LOG_WARN(Log(), "{}", err);
      return {};
    }
    return core::Fail(std::move(err));
  }
  // Rendered here, written by the handle worker in its order; the frame's
  // text is not needed past this point.
  if (Log().Enabled(logger::Level::Info)) msg->logText = detail::filterOutSensitive(*msg);
  std::string().swap(msg->text);
  // Dropped when the conversation ends before the handler takes it.
  (void)s.requestBuffer->Send(std::move(*msg), s.ctx.get_token());
  return {};
}

core::Status ConversationEngine::handleMessage(const Session& s) {
  auto msg = s.requestBuffer->Receive(s.ctx.get_token());
  if (!msg) return {};
  LOG_INFO(Log(), "<<< {}", msg->logText);

  HandlerPtr handler;
  {
    std::lock_guard lock(lock_);
    if (routeMap_) handler = routeMap_->Route(msg->channel);
  }
  if (!handler) {
    LOG_WARN(Log(), "Unknown message '{}'", msg->channel);
    return {};
  }
  LOG_INFO(Log(), "Handle message '{}' start", msg->channel);
  try {
    handler->Handle(msg->data);
  } catch (const std::exception& e) {
    // A handler's failure must not take the session down.
    LOG_ERROR(Log(), "Handle message '{}' failed: {}", msg->channel, e.what());
  }
  LOG_INFO(Log(), "Handle message '{}' done", msg->channel);
  return {};
}

core::Status ConversationEngine::SendResponse() {
  const Session s = snapshot();
  if (!s.responseBuffer) return core::Fail(ErrorNotStarted());
  return sendResponse(s);
}

core::Status ConversationEngine::sendResponse(const Session& s) {
  auto item = s.responseBuffer->Receive(s.ctx.get_token());
  if (!item) return {};
  // The data is the envelope's text from dataAt up to its closing brace.
  const std::string_view data = std::string_view(item->bytes).substr(item->dataAt);
  LOG_INFO(Log(), ">>> [{}] {}", item->channel, detail::cutForLog(std::string(data.substr(0, data.size() - 1))));
  core::Status st = core::Fail(ErrorNotStarted());
  if (s.conn) st = s.conn->WriteMessage(kTextMessage, item->bytes);
  if (!st) {
    // End the conversation before telling the producer, so that whatever it
    // queues next is refused rather than left waiting behind a dead link.
    std::stop_source abort = s.ctx;
    abort.request_stop();
  }
  if (item->done) item->done->Report(st);
  return st;
}

core::Status ConversationEngine::queue(Outgoing envelope, std::shared_ptr<Completion> done) {
  const Session s = snapshot();
  if (!s.responseBuffer) return core::Fail(ErrorNotStarted());
  if (s.ctx.stop_requested()) {
    if (done) done->Report(core::Fail(ErrorNotSent()));
    return {};
  }
  envelope.done = done;
  auto st = s.responseBuffer->Send(std::move(envelope), s.ctx.get_token(), bufferResponseTimeout_.load());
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
