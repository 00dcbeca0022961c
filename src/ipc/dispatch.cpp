#include <openssl/crypto.h>

#include <new>

#include "ipc/ipc_internal.h"

namespace ipc {

PLENX_COMPONENT_LOGGER(Log, "lib_ipc")

void responseError(IChannel& channel, const ErrorResult& err) {
  Response resp;
  resp.SetData(false, core::json::ToJson(err));
  if (auto st = channel.Write(core::json::Encode(resp)); !st) LOG_ERROR(Log(), "Send response failed ({})", st.error());
}

namespace {

// A client's report of a wrong password that the agent has recorded itself
// is acknowledged and not stored twice.
bool repeatsRecordedFailure(std::string_view data) {
  auto req = core::json::Decode<AddActivityRequest>(data);
  return req && Throttle().TakeReport(req->Event, req->Actor);
}

// The answer's text in one buffer that never grows, so that the one wipe
// after the write removes every copy of a secret in it; the serializer's own
// scratch space is wiped too. The text is core::json::Encode's, which also
// escapes <, > and & (a base64 key has none): such an answer is encoded
// by it instead.
std::string encodeAnswer(const Response& resp) {
  using Serializer = nlohmann::detail::serializer<Json>;
  std::string text;
  text.reserve(kMaxPlaintext);
  text += resp.Success ? R"({"success":true,"data":)" : R"({"success":false,"data":)";
  alignas(Serializer) unsigned char scratch[sizeof(Serializer)];
  auto* s = new (scratch) Serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                     nlohmann::json::error_handler_t::replace);
  s->dump(resp.Data, false, false, 0);
  s->~Serializer();
  OPENSSL_cleanse(scratch, sizeof scratch);
  text += '}';
  if (text.find_first_of("<>&\xE2") != std::string::npos || text.size() > kMaxPlaintext) {
    OPENSSL_cleanse(text.data(), text.size());
    return core::json::Encode(resp);
  }
  return text;
}

}  // namespace

void LogBadFrame(ConnectionState& conn, std::string_view what, const core::Error& err, std::string_view frame, bool show) {
  // The end of the stream mid-way: the client left, nothing to report
  // (and nothing a client could repeat into the journal by reconnecting).
  if (frame.empty()) {
    LOG_DEBUG(Log(), "{} (the client left)", what);
    return;
  }
  conn.BadFrame();
  const auto admitted = conn.repeats.Admit(what);
  if (!admitted) return;
  const uint64_t held = *admitted;
  // The sender's bytes escaped and cut short: nothing it writes can make a
  // line of its own, colour a terminal or fill the log.
  // Without a frame to show (a step whose line names only the error), the
  // error alone.
  std::string detail = logger::Outside(err.Message(), 128);
  if (show) detail += ", " + logger::Outside(frame, 64);
  if (held > 0) {
    LOG_ERROR(Log(), "{} ({}) ({} more on this connection since)", what, detail, held);
  } else {
    LOG_ERROR(Log(), "{} ({})", what, detail);
  }
}

bool handleRequest(ConnectionState& conn, std::string_view rawRequest, ChannelPipe& pipe, const Router& router,
                   std::stop_token stop) {
  auto req = DecodeRequest(rawRequest);
  if (!req) {
    // An empty frame here was sent as such (the end of the stream never
    // reaches this): it counts as well.
    if (rawRequest.empty()) conn.BadFrame();
    LogBadFrame(conn, "Fail to parse request", req.error(), rawRequest);
    responseError(pipe, {E_INVALID_REQUEST, "invalid request"});
    return conn.badFrames < kMaxBadFrames;
  }
  if (req->Action == kAuthAction) {
    Bounded bounded(pipe, conn, std::chrono::steady_clock::now() + GetLimits().handshake);
    auto key = srpHandshake(req->Data, bounded, conn.peer, std::move(stop));
    if (!key) {
      // Its own lines say why; a local account's falls through quietly.
      LOG_DEBUG(Log(), "SRP failed");
      return !bounded.Expired() && conn.badFrames < kMaxBadFrames;
    }
    auto stage = EncryptedChannel::New(*key);
    OPENSSL_cleanse(key->data(), key->size());
    if (!stage) {
      // Cannot happen with a 32-byte key; the connection stays as it was.
      LOG_ERROR(Log(), "SRP failed ({})", stage.error());
      return true;
    }
    pipe.AddPipe(std::move(*stage));
    conn.authed = true;
    return true;
  }
  if (req->Action == kAccountStatusAction) {
    Response resp = accountStatus(req->Data, conn.peer, std::move(stop));
    if (auto st = pipe.Write(core::json::Encode(resp)); !st) LOG_ERROR(Log(), "Send response failed ({})", st.error());
    return true;
  }
  const Config* route = router.Route(req->Action);
  if (route == nullptr) {
    conn.BadFrame();
    if (auto held = conn.repeats.Admit("unknown action"))
      LOG_ERROR(Log(), "{}",
                logger::WithSuppressed(fmt::format("Request of unknown action ({})", logger::Outside(req->Action, 64)),
                                       *held));
    responseError(pipe, {E_INVALID_REQUEST, "invalid request"});
    return conn.badFrames < kMaxBadFrames;
  }
  Response resp;
  // Callers other than root may only check their own password ("auth").
  const bool permitted = conn.peer.system;
  const bool handled = permitted && (!route->NeedAuthenticated || conn.authed);
  if (handled && req->Action == "add_activity" && repeatsRecordedFailure(req->Data)) {
    resp.SetData(true, EmptyObject());
    route = nullptr;
  } else if (handled) {
    resp = route->Handler->Handle(req->Data);
  } else if (!permitted) {
    if (auto held = conn.repeats.Admit("refused action"))
      LOG_WARN(Log(), "{}",
               logger::WithSuppressed(
                   fmt::format("Request of {} refused for caller uid {}", logger::Outside(req->Action, 64), conn.peer.id),
                   *held));
    resp.SetData(false, core::json::ToJson(ErrorResult{E_AUTH_REQUIREDED, "action requires root"}));
  } else {
    resp.SetData(false, core::json::ToJson(ErrorResult{E_AUTH_REQUIREDED, "action requires"}));
  }
  std::optional<ErrorResult> failure;
  std::string text = encodeAnswer(resp);
  if (auto st = pipe.Write(text); !st) {
    LOG_ERROR(Log(), "Send response failed ({})", st.error());
    failure = ErrorResult{E_INTERNAL, "write response failed"};
  }
  // The answer may carry a secret (the random key): no copy outlives it.
  OPENSSL_cleanse(text.data(), text.size());
  if (handled && route != nullptr) route->Handler->AfterHandle(resp);
  if (failure) responseError(pipe, *failure);
  return true;
}

}  // namespace ipc
