#include <openssl/crypto.h>

#include "db/db.h"
#include "ipc/ipc_internal.h"
#include "login_manager/login_manager.h"
#include "srp/srp.h"
#include "user/user.h"
#include "utils/flag_watcher.h"

namespace ipc {
namespace {

using user::context::UserCtx;

constexpr auto kRequestTimeout = std::chrono::seconds(5);

// Accounts that never sign in through the agent.
constexpr std::string_view kReservedUsers[] = {"guest", "zezazezuvodezo"};

const srp::BigNum& multiplier() {
  static const srp::BigNum k = srp::Rfc5054Multiplier(srp::KnownGroups().at(srp::RFC5054Group2048));
  return k;
}

void SetError(ResponseWithError& resp, const core::Error& err, std::string reason) {
  int code = E_INTERNAL;
  if (core::Is(err, login_manager::ErrorUserForbidden())) {
    code = E_NO_PERMISSION;
  } else if (core::Is(err, login_manager::ErrorRequestTimeout())) {
    code = E_CONNECTION_ERROR;
  }
  resp.SetErrorCode(code, std::move(reason));
}

void setUserStatusError(ResponseWithError& resp, const std::string& userStatus) {
  if (userStatus == "Disabled") {
    resp.SetErrorCode(E_USER_DISABLED, "user disabled");
  } else if (userStatus == "Staged") {
    resp.SetErrorCode(E_USER_STAGED, "user staged");
  } else if (userStatus == "PasswordPending") {
    resp.SetErrorCode(E_USER_PWD_PENDING, "user password pending");
  } else if (userStatus == "PasswordExpired") {
    resp.SetErrorCode(E_USER_PWD_EXPIRED, "user password expired");
  } else {
    resp.SetErrorCode(E_USER_STATUS_UNKNOWN, fmt::format("unknown user status ({})", userStatus));
  }
}

template <typename R>
void responseClient(const R& resp, IChannel& channel) {
  if (auto st = channel.Write(core::json::Encode(resp)); !st) LOG_ERROR(Log(), "Response failed ({})", st.error());
}

// Sends the answer on every way out of a step.
template <typename R>
struct Answering {
  R resp;
  IChannel& channel;
  ~Answering() { responseClient(resp, channel); }
};

// The next frame; the end of the stream reads as an empty frame, which no
// step can decode.
core::Result<std::string> readFrame(IChannel& channel) {
  auto msg = channel.Read();
  if (!msg) return core::Fail(msg.error());
  return *msg ? std::move(**msg) : std::string();
}

core::Result<UserCtx> getUserInfo(const std::string& username) {
  LOG_INFO(Log(), "getUserInfo: {}", username);
  auto row = db::RandomDb().GetUser("", username);
  if (!row) {
    LOG_INFO(Log(), "GetUser: {}", row.error());
    return core::Fail(row.error());
  }
  auto ctx = db::VerifierDb().GetByUserID(row->UserID);
  if (!ctx) {
    LOG_INFO(Log(), "GetByUserID ({})", ctx.error());
    return core::Fail(ctx.error());
  }
  return ctx;
}

bool reserved(const std::string& username) {
  for (std::string_view r : kReservedUsers)
    if (user::SameUsername(username, r)) return true;
  return false;
}

// The answer for a name that may not sign in here: "user unknown", at once
// and without asking the cloud service.
core::Error refuse(AuthResponse& resp, const core::Error& why) {
  LOG_WARN(Log(), "login request failed ({})", why);
  SetError(resp, login_manager::ErrorUserForbidden(), "request server failed");
  return login_manager::ErrorUserForbidden();
}

core::Result<UserCtx> syncData(std::string_view authData, Bounded& channel, const Peer& peer, std::string& account,
                               std::stop_token stop) {
  LOG_INFO(Log(), "srp: sync data");
  Answering<AuthResponse> a{{}, channel};
  auto req = core::json::Decode<AuthRequest>(authData);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse auth request ({}, {})", req.error(), authData);
    a.resp.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    return core::Fail(req.error());
  }
  const std::string& name = req->Username;
  if (reserved(name)) return core::Fail(refuse(a.resp, login_manager::ErrorUserForbidden()));
  // Only an ordinary local account, named exactly: root, system accounts and
  // names no account has belong to the other modules of the stack.
  auto local = SignableAccount(name);
  if (!local) return core::Fail(refuse(a.resp, core::Wrapf("reading local accounts failed ({})", local.error())));
  if (!*local) return core::Fail(refuse(a.resp, core::Errorf("no ordinary local account named {}", name)));
  // A caller other than root (a screen locker) checks its own password only.
  if (!peer.system && **local != peer.id)
    return core::Fail(refuse(a.resp, core::Errorf("caller uid {} may not sign in {}", peer.id, name)));
  if (!Throttle().Wait(name, stop)) {
    SetError(a.resp, login_manager::ErrorRequestTimeout(), "request server failed");
    return core::Fail(login_manager::ErrorRequestTimeout());
  }
  channel.Restart();
  account = name;
  core::Result<UserCtx> user = login_manager::LoginManager().Request(name, kRequestTimeout, stop);
  if (!user) {
    const core::Error brokerErr = user.error();
    if (core::Is(brokerErr, login_manager::ErrorRequestTimeout()) &&
        utils::GlobalWatcher().Get(utils::VerifierDbReady)) {
      LOG_INFO(Log(), "fallback to get db user data");
      user = getUserInfo(name);
      if (!user) {
        LOG_WARN(Log(), "login request failed with db ({})", user.error());
        SetError(a.resp, brokerErr, "request server failed");
        return core::Fail(brokerErr);
      }
      if (auto why = OfflineRefusal(name, *user, peer)) {
        a.resp.SetErrorCode(E_CONNECTION_ERROR, *why);
        return core::Fail(brokerErr);
      }
    } else {
      LOG_WARN(Log(), "login request failed ({})", brokerErr);
      SetError(a.resp, brokerErr, "request server failed");
      return core::Fail(brokerErr);
    }
  }
  // The directory's record must name this very account: a record "ſam" that
  // the cloud matched to "sam" by Unicode folding does not.
  if (!SameLetters(user->Username, name))
    return core::Fail(refuse(a.resp, core::Errorf("directory record {} does not name local account {}", user->Username, name)));
  if (user->UserStatus != "Active") {
    const core::Error err = core::Errorf("user disabled ({})", req->Username);
    LOG_INFO(Log(), "{}", err);
    setUserStatusError(a.resp, user->UserStatus);
    return core::Fail(err);
  }
  a.resp.Salt = srp::SaltBytes(user->SrpSalt);
  a.resp.UserID = user->UserID;
  a.resp.HashType = user->HashType;
  a.resp.HashMeta = user->HashMeta;
  a.resp.Success = true;
  return user;
}

core::Status exchangePartialKey(srp::SRP& engine, IChannel& channel) {
  LOG_INFO(Log(), "srp: exchange partial key");
  Answering<ExchangePartialKeyResponse> a{{}, channel};
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Failed to read key request ({})", frame.error());
    SetError(a.resp, frame.error(), "read request failed");
    return core::Fail(frame.error());
  }
  auto req = core::json::Decode<ExchangePartialKeyRequest>(*frame);
  if (!req) {
    LOG_ERROR(Log(), "Failed to parse key request ({}, {})", req.error(), *frame);
    a.resp.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    return core::Fail(req.error());
  }
  if (auto st = engine.SetOthersPublic(srp::BigNum::FromBytes(req->A)); !st) {
    LOG_ERROR(Log(), "Failed to set other key ({})", st.error());
    SetError(a.resp, st.error(), "set partial key failed");
    return st;
  }
  a.resp.B = engine.EphemeralPublic().Bytes();
  a.resp.Success = true;
  return {};
}

// `key` is the engine's Key(), taken while the client worked out its own.
core::Status challengeKey(srp::SRP& engine, const core::Result<core::Bytes>& key, const std::string& userID,
                          const std::string& saltHex, IChannel& channel, bool& wrongProof) {
  LOG_INFO(Log(), "srp: challenge key");
  Answering<ChallengeKeyResponse> a{{}, channel};
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    SetError(a.resp, frame.error(), "read request failed");
    return core::Fail(frame.error());
  }
  auto req = core::json::Decode<ChallengeKeyRequest>(*frame);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", req.error());
    a.resp.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    return core::Fail(req.error());
  }
  if (!key || key->empty()) {
    const core::Error cause = key ? core::Error("empty key") : key.error();
    const core::Error err = core::Wrapf("Fail to get server session key ({})", cause);
    LOG_ERROR(Log(), "{}", err);
    SetError(a.resp, err, "get session key failed");
    return core::Fail(err);
  }
  auto m = engine.M(srp::SaltBytes(saltHex), userID);
  if (!m) {
    LOG_ERROR(Log(), "Fail to generate challenge request ({})", m.error());
    SetError(a.resp, m.error(), "generate challenge failed");
    return core::Fail(m.error());
  }
  if (!engine.GoodClientProof(req->M)) {
    const core::Error err("srp_server GoodClientProof failed");
    LOG_WARN(Log(), "{}", err);
    a.resp.SetErrorCode(E_AUTH_FAIL, "challenge failed");
    wrongProof = true;
    return core::Fail(err);
  }
  a.resp.ServerM = *m;
  a.resp.Success = true;
  return {};
}

core::Status doubleCheck(IChannel& channel) {
  LOG_INFO(Log(), "srp: double check");
  Answering<DoubleCheckResponse> a{{}, channel};
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    SetError(a.resp, frame.error(), "read request failed");
    return core::Fail(frame.error());
  }
  auto req = core::json::Decode<DoubleCheckRequest>(*frame);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", req.error());
    a.resp.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    return core::Fail(req.error());
  }
  if (!req->Check) {
    const core::Error err("Client check srp failed");
    SetError(a.resp, err, "srp validation failed");
    return core::Fail(err);
  }
  a.resp.Success = true;
  return {};
}

}  // namespace

core::Result<core::Bytes> srpHandshake(std::string_view authData, Bounded& channel, const Peer& peer, std::stop_token stop) {
  std::string account;
  auto user = syncData(authData, channel, peer, account, std::move(stop));
  if (!user) return core::Fail(user.error());
  const srp::Group& group = srp::KnownGroups().at(srp::RFC5054Group2048);
  // An unusable verifier (empty, or outside 1 < v < N) is not checked here:
  // it shows as an empty B and a failing key step.
  auto [engine, made] = srp::NewSRPServer(group, srp::NumberFromString(user->SrpVerifier), multiplier());
  (void)made;
  if (auto st = exchangePartialKey(engine, channel); !st) return core::Fail(st.error());
  // B is sent: the key's two exponentiations now run while the client does
  // its own, instead of after its proof arrives (the key does not depend on
  // the proof).
  core::Result<core::Bytes> key = engine.Key();
  struct Wipe {
    core::Result<core::Bytes>& k;
    ~Wipe() {
      if (k) OPENSSL_cleanse(k->data(), k->size());
    }
  } wipe{key};
  bool wrongProof = false;
  if (auto st = challengeKey(engine, key, user->UserID, user->SrpSalt, channel, wrongProof); !st) {
    if (wrongProof) Throttle().Failed(account);
    return core::Fail(st.error());
  }
  Throttle().Succeeded(account);
  OfflineSucceeded(account);
  if (auto st = doubleCheck(channel); !st) return core::Fail(st.error());
  return engine.Key();
}

}  // namespace ipc
