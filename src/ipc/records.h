#pragma once
// The JSON records of the sign-in socket, shared by the agent and its
// clients: the request envelope, responses and error results with their
// codes, the four handshake exchanges and the actions' inputs and results.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ipc {

using core::json::F;
using core::json::Json;

enum ErrorCode : int {
  E_NONE = 0,
  E_INTERNAL = 1,
  E_INVALID_REQUEST = 2,
  E_AUTH_FAIL = 3,
  E_AUTH_REQUIREDED = 4,
  E_NO_PERMISSION = 5,
  E_CONNECTION_ERROR = 6,
  E_USER_STATUS_UNKNOWN = 7,
  E_USER_DISABLED = 8,
  E_USER_STAGED = 9,
  E_USER_PWD_PENDING = 10,
  E_USER_PWD_EXPIRED = 11,
  // Another sign-in of the same account holds its turn and enough wait
  // behind it (or the wait outlasted the handshake's deadline).
  E_SIGNIN_BUSY = 12,
};

inline constexpr std::string_view kAuthAction = "auth";

// The request envelope. "data" stays raw: the text of its value, "null" for
// null, and empty when the key is absent (which no input record decodes).
struct Request {
  std::string Action;
  std::string Data;
};

struct ErrorResult {
  int64_t Code = 0;
  std::string Reason;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("code", &ErrorResult::Code), F("reason", &ErrorResult::Reason));
  }
};

struct Response {
  bool Success = false;
  Json Data;  // the result record, an ErrorResult, or null
  void SetData(bool success, Json data) {
    Success = success;
    Data = std::move(data);
  }
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &Response::Success), F("data", &Response::Data));
  }
};

// One action. Handle gets the raw "data"; AfterHandle runs once after each
// Handle, once the response has been written, and may wipe secrets out of
// it. Called from many connections at once: a handler that keeps state
// guards it.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual void AfterHandle(Response& resp) = 0;
  virtual Response Handle(std::string_view rawData) = 0;
};

// ---- the handshake -----------------------------------------------------

struct AuthRequest {
  std::string Username;
  static constexpr auto JsonFields() { return std::make_tuple(F("username", &AuthRequest::Username)); }
};
struct ExchangePartialKeyRequest {
  core::Bytes A;
  static constexpr auto JsonFields() { return std::make_tuple(F("A_base64", &ExchangePartialKeyRequest::A)); }
};
struct ChallengeKeyRequest {
  core::Bytes M;
  static constexpr auto JsonFields() { return std::make_tuple(F("M_base64", &ChallengeKeyRequest::M)); }
};
struct DoubleCheckRequest {
  bool Check = false;
  static constexpr auto JsonFields() { return std::make_tuple(F("check", &DoubleCheckRequest::Check)); }
};

struct HandleError {
  int64_t Code = 0;
  std::string Reason;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("code", &HandleError::Code), F("reason", &HandleError::Reason));
  }
};

// The two keys every handshake answer begins with.
struct ResponseWithError {
  bool Success = false;
  HandleError Error;
  void SetErrorCode(int code, std::string reason) {
    Success = false;
    Error = {code, std::move(reason)};
  }
};

struct AuthResponse : ResponseWithError {
  core::Bytes Salt;
  std::string UserID;
  std::string HashType;
  std::string HashMeta;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &AuthResponse::Success), F("error", &AuthResponse::Error),
                           F("s_base64", &AuthResponse::Salt), F("user_id", &AuthResponse::UserID),
                           F("hash_type", &AuthResponse::HashType), F("hash_meta", &AuthResponse::HashMeta));
  }
};
struct ExchangePartialKeyResponse : ResponseWithError {
  core::Bytes B;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &ExchangePartialKeyResponse::Success),
                           F("error", &ExchangePartialKeyResponse::Error), F("B_base64", &ExchangePartialKeyResponse::B));
  }
};
struct ChallengeKeyResponse : ResponseWithError {
  core::Bytes ServerM;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &ChallengeKeyResponse::Success), F("error", &ChallengeKeyResponse::Error),
                           F("server_M_base64", &ChallengeKeyResponse::ServerM));
  }
};
struct DoubleCheckResponse : ResponseWithError {
  static constexpr auto JsonFields() {
    return std::make_tuple(F("success", &DoubleCheckResponse::Success), F("error", &DoubleCheckResponse::Error));
  }
};

// ---- the actions -------------------------------------------------------

struct AddActivityRequest {
  int64_t Level = 0;
  int64_t LogTime = 0;  // milliseconds since 1970-01-01 UTC
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("level", &AddActivityRequest::Level), F("log_time", &AddActivityRequest::LogTime),
                           F("actor", &AddActivityRequest::Actor), F("event", &AddActivityRequest::Event),
                           F("display_args", &AddActivityRequest::DisplayArgs));
  }
};
struct CheckLoginRequest {
  uint64_t ProcessID = 0;
  static constexpr auto JsonFields() { return std::make_tuple(F("process_id", &CheckLoginRequest::ProcessID)); }
};
struct ReadyResult {
  bool Ready = false;
  static constexpr auto JsonFields() { return std::make_tuple(F("ready", &ReadyResult::Ready)); }
};
struct GetRandomKeyRequest {
  std::string Username;
  static constexpr auto JsonFields() { return std::make_tuple(F("username", &GetRandomKeyRequest::Username)); }
};
struct GetRandomKeyResult {
  std::string Key;  // base64
  static constexpr auto JsonFields() { return std::make_tuple(F("key", &GetRandomKeyResult::Key)); }
};
struct SetConnectedRequest {
  bool Connected = false;
  static constexpr auto JsonFields() { return std::make_tuple(F("connected", &SetConnectedRequest::Connected)); }
};

// A record of no keys: {}.
inline Json EmptyObject() { return Json::object(); }

// Decodes a frame as a Request: an object (or null) whose "action" is a
// string; keys matched without regard to letter case, unknown keys ignored.
core::Result<Request> DecodeRequest(std::string_view frame);
// The request text a client sends; `data` absent leaves the key out.
std::string EncodeRequest(std::string_view action, const Json* data);

}  // namespace ipc
