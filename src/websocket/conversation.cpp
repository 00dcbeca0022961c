#include "websocket/conversation.h"

#include <optional>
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

// Helpers over JSON text that the parser has already accepted: they find
// where a value ends without interpreting it.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}
size_t skipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
    ++i;
  return i;
}

// The text of the member of the top-level object that decoding binds to
// `key` (an exact key wins over one that differs in case; the last wins).
std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  if (s.starts_with("\xEF\xBB\xBF")) i = 3;
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::string_view> exact, folded;
  ++i;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    const size_t keyEnd = skipString(s, i);
    auto name = core::json::Parse(s.substr(i, keyEnd - i));
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    const size_t valueEnd = skipValue(s, i);
    if (name && name->is_string()) {
      const auto& k = name->get_ref<const std::string&>();
      if (k == key) exact = s.substr(i, valueEnd - i);
      else if (core::json::KeyEquals(k, key)) folded = s.substr(i, valueEnd - i);
    }
    i = skipSpace(s, valueEnd);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return exact ? exact : folded;
}

}  // namespace

core::Result<Envelope> decodeEnvelope(std::string_view text) {
  auto msg = core::json::Decode<Message>(text);
  if (!msg) return core::Fail(msg.error());
  Envelope env{std::move(msg->Channel), {}};
  if (auto raw = rawMember(text, "data")) env.data = std::string(*raw);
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
  if (msg.channel == protocol::ChannelUser) {
    auto infos = core::json::Decode<protocol::UserInfos>(msg.data);
    if (!infos) return out;
    if (!logSensitive) protocol::MaskSensitive(*infos);
    return cutForLog(out + core::json::Encode(*infos));
  }
  if (msg.channel == protocol::ChannelDeviceMetaKey && !logSensitive) return out;
  if (msg.channel == protocol::ChannelDeviceUpgrade) {
    auto offer = core::json::Decode<protocol::DeviceUpgrade>(msg.data);
    if (!offer) return out;
    // A pre-signed download address carries its token in the query.
    if (!logSensitive) offer->Url = protocol::MaskUrl(offer->Url);
    return cutForLog(out + core::json::Encode(*offer));
  }
  return cutForLog(out + msg.data);
}

}  // namespace detail

ConversationEngine::Session ConversationEngine::snapshot() const {
  std::lock_guard lock(stateMu_);
  return session_;
}

void ConversationEngine::Reset() {
  std::lock_guard lock(stateMu_);
  session_.requestBuffer = std::make_shared<core::Channel<std::string>>(0);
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
  if (frame->type != TextMessage) return core::Fail("Fail to get text message");
  // Dropped when the conversation ends before the handler takes it.
  (void)s.requestBuffer->Send(std::move(frame->data), s.ctx.get_token());
  return {};
}

core::Status ConversationEngine::handleMessage(const Session& s) {
  auto raw = s.requestBuffer->Receive(s.ctx.get_token());
  if (!raw) return {};
  auto msg = detail::decodeEnvelope(*raw);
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
  LOG_INFO(Log(), "<<< {}", detail::filterOutSensitive(*msg));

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
  if (auto msg = detail::decodeEnvelope(item->bytes))
    LOG_INFO(Log(), ">>> [{}] {}", msg->channel, detail::cutForLog(std::move(msg->data)));
  core::Status st = core::Fail(ErrorNotStarted());
  if (s.conn) st = s.conn->WriteMessage(TextMessage, item->bytes);
  if (!st) {
    // End the conversation before telling the producer, so that whatever it
    // queues next is refused rather than left waiting behind a dead link.
    std::stop_source abort = s.ctx;
    abort.request_stop();
  }
  if (item->done) item->done->Report(st);
  return st;
}

core::Status ConversationEngine::queue(std::string envelope, std::shared_ptr<Completion> done) {
  const Session s = snapshot();
  if (!s.responseBuffer) return core::Fail(ErrorNotStarted());
  if (s.ctx.stop_requested()) {
    if (done) done->Report(core::Fail(ErrorNotSent()));
    return {};
  }
  auto st = s.responseBuffer->Send(Outgoing{std::move(envelope), done}, s.ctx.get_token(),
                                   bufferResponseTimeout_.load());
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
