#include <openssl/crypto.h>

#include "ipc/ipc_internal.h"

namespace ipc {

PLENX_COMPONENT_LOGGER(Log, "lib_ipc")

void responseError(IChannel& channel, const ErrorResult& err) {
  Response resp;
  resp.SetData(false, core::json::ToJson(err));
  if (auto st = channel.Write(core::json::Encode(resp)); !st) LOG_ERROR(Log(), "Send response failed ({})", st.error());
}

void handleRequest(context& ctx, std::string_view rawRequest, ChannelPipe& pipe, const Router& router,
                   std::stop_token stop) {
  auto req = DecodeRequest(rawRequest);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({}, {})", req.error(), rawRequest);
    responseError(pipe, {E_INVALID_REQUEST, "invalid request"});
    return;
  }
  if (req->Action == kAuthAction) {
    auto key = srpHandshake(req->Data, pipe, std::move(stop));
    if (!key) {
      LOG_WARN(Log(), "SRP failed");
      return;
    }
    auto stage = EncryptedChannel::New(*key);
    OPENSSL_cleanse(key->data(), key->size());
    if (!stage) {
      // Cannot happen with a 32-byte key; the connection stays as it was.
      LOG_ERROR(Log(), "SRP failed ({})", stage.error());
      return;
    }
    pipe.AddPipe(std::move(*stage));
    ctx.authed = true;
    return;
  }
  const Config* route = router.Route(req->Action);
  if (route == nullptr) {
    LOG_ERROR(Log(), "Request of unknown action ({})", req->Action);
    responseError(pipe, {E_INVALID_REQUEST, "invalid request"});
    return;
  }
  Response resp;
  const bool handled = !route->NeedAuthenticated || ctx.authed;
  if (handled) {
    resp = route->Handler->Handle(req->Data);
  } else {
    resp.SetData(false, core::json::ToJson(ErrorResult{E_AUTH_REQUIREDED, "action requires"}));
  }
  std::optional<ErrorResult> failure;
  std::string text = core::json::Encode(resp);
  if (auto st = pipe.Write(text); !st) {
    LOG_ERROR(Log(), "Send response failed ({})", st.error());
    failure = ErrorResult{E_INTERNAL, "write response failed"};
  }
  // The answer may carry a secret (the random key): no copy outlives it.
  OPENSSL_cleanse(text.data(), text.size());
  if (handled) route->Handler->AfterHandle(resp);
  if (failure) responseError(pipe, *failure);
}

}  // namespace ipc
