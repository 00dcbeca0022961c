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

bool handleRequest(context& ctx, std::string_view rawRequest, ChannelPipe& pipe, const Router& router,
                   std::stop_token stop) {
  auto req = DecodeRequest(rawRequest);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({}, {})", req.error(), rawRequest);
    responseError(pipe, {E_INVALID_REQUEST, "invalid request"});
    return true;
  }
  if (req->Action == kAuthAction) {
    Bounded bounded(pipe, ctx.fd, GetLimits().handshake);
    auto key = srpHandshake(req->Data, bounded, ctx.peer, std::move(stop));
    SetSocketTimeouts(ctx.fd, GetLimits().idle);
    if (!key) {
      LOG_WARN(Log(), "SRP failed");
      return !bounded.Expired();
    }
    auto stage = EncryptedChannel::New(*key);
    OPENSSL_cleanse(key->data(), key->size());
    if (!stage) {
      // Cannot happen with a 32-byte key; the connection stays as it was.
      LOG_ERROR(Log(), "SRP failed ({})", stage.error());
      return true;
    }
    pipe.AddPipe(std::move(*stage));
    ctx.authed = true;
    return true;
  }
  if (req->Action == kAccountStatusAction) {
    Response resp = accountStatus(req->Data, ctx.peer, std::move(stop));
    if (auto st = pipe.Write(core::json::Encode(resp)); !st) LOG_ERROR(Log(), "Send response failed ({})", st.error());
    return true;
  }
  const Config* route = router.Route(req->Action);
  if (route == nullptr) {
    LOG_ERROR(Log(), "Request of unknown action ({})", req->Action);
    responseError(pipe, {E_INVALID_REQUEST, "invalid request"});
    return true;
  }
  Response resp;
  // Callers other than root may only check their own password ("auth").
  const bool permitted = ctx.peer.system;
  const bool handled = permitted && (!route->NeedAuthenticated || ctx.authed);
  if (handled && req->Action == "add_activity" && repeatsRecordedFailure(req->Data)) {
    resp.SetData(true, EmptyObject());
    route = nullptr;
  } else if (handled) {
    resp = route->Handler->Handle(req->Data);
  } else if (!permitted) {
    LOG_WARN(Log(), "Request of {} refused for caller uid {}", req->Action, ctx.peer.id);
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
