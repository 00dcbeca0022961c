#include <openssl/crypto.h>

#include <map>
#include <mutex>

#include "core/account_name.h"
#include "core/clock.h"
#include "db/db.h"
#include "ipc/ipc_internal.h"
#include "login_manager/login_manager.h"
#include "srp/srp.h"
#include "user/user.h"
#include "utils/flag_watcher.h"

namespace ipc {
namespace {

using user::context::UserCtx;

// Passed to the login manager in syncData; when the request times out, the local verifier store
// may answer instead.
constexpr auto kRequestTimeout = std::chrono::seconds(5);

// Computed on first use and then shared read-only by all handshakes. SRP derives k from the
// group's own numbers, so this group must stay the one srpHandshake uses.
const srp::BigNum& multiplier() {
  static const srp::BigNum k = srp::Rfc5054Multiplier(srp::KnownGroups().at(srp::RFC5054Group2048));
  return k;
}

// Only the two login manager errors have codes of their own; others, such as a failed read, become
// E_INTERNAL. The client sees the code and the reason, while the error's text goes no further than
// the caller's log.
void SetError(ResponseWithError& resp, const core::Error& err, std::string reason) {
  int code = E_INTERNAL;
  if (core::Is(err, login_manager::ErrorUserForbidden())) {
    code = E_NO_PERMISSION;
  } else if (core::Is(err, login_manager::ErrorRequestTimeout())) {
    code = E_CONNECTION_ERROR;
  }
  resp.SetErrorCode(code, std::move(reason));
}

// Called only for a status other than "Active", which would land in the last branch and be
// reported as unknown.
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

// A failed write is only logged: the caller is a destructor and has no status to return, so the
// step's own result does not show it.
template <typename R>
void responseClient(const R& resp, IChannel& channel) {
  if (auto st = channel.Write(core::json::Encode(resp)); !st) LOG_ERROR(Log(), "Response failed ({})", st.error());
}

// Sends the answer on every way out of a step.
template <typename R>
struct Answering {
  // Must be complete before the step returns, since the destructor sends whatever it holds at that
  // moment. An Answering must not be copied either, as each copy would send an answer of its own.
  R resp;
  IChannel& channel;
  ~Answering() { responseClient(resp, channel); }
};

// The administrator's line of one directory sign-in (in the journal too).
// Wrong passwords are bounded by the account's turn and each gets its line;
// any other outcome a caller can repeat as fast as it connects (its own
// account, a busy turn), so a repeat within the interval is held back and
// counted on the next line of that account and outcome.
// Keyed by local account names only, so the keys stay few.
logger::RepeatLimiter& journalGates() {
  static logger::RepeatLimiter g(kRepeatInterval, 4096);
  return g;
}

void journal(const std::string& name, const Peer& peer, std::string_view refused) {
  const std::string who = logger::Outside(name, 64);
  uint64_t held = 0;
  if (refused != "wrong password") {
    const auto admitted = journalGates().Admit(name + '\n' + std::string(refused));
    if (!admitted) return;
    held = *admitted;
  }
  const std::string more = held > 0 ? fmt::format(" ({} more since the last line)", held) : std::string();
  if (refused.empty()) {
    LOG_NOTICE(Log(), "Accepted directory password for {} (uid {} caller){}", who, peer.id, more);
  } else {
    LOG_NOTICE(Log(), "Refused directory password for {} (uid {} caller): {}{}", who, peer.id, refused, more);
  }
}

std::string_view statusReason(const std::string& status) {
  if (status == "Disabled") return "account disabled in the directory";
  if (status == "Staged") return "account staged in the directory";
  if (status == "PasswordPending") return "password pending in the directory";
  if (status == "PasswordExpired") return "password expired in the directory";
  return "unknown account status in the directory";
}

// How one sign-in ends for the journal: no line unless the name turned out
// to be the directory's (or its turn was refused); `refused` empty once it
// signed in.
struct Outcome {
  bool write = false;
  std::string refused = "handshake not completed";
  void Refuse(std::string_view why) {
    write = true;
    refused = why;
  }
};

// The next frame; the end of the stream reads as an empty frame, which no
// step can decode.
core::Result<std::string> readFrame(IChannel& channel) {
  auto msg = channel.Read();
  // A failed read stays an error, which the steps answer with "read request failed"; a closed
  // stream ends in "parse request failed" instead.
  if (!msg) return core::Fail(msg.error());
  return *msg ? std::move(**msg) : std::string();
}

core::Result<UserCtx> getUserInfo(const std::string& username) {
  LOG_INFO(Log(), "getUserInfo: {}", logger::Outside(username, 64));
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

// The answer for a name that may not sign in here: "user unknown", at once
// and without asking the cloud service. No directory account: debug only.
core::Error refuse(AuthResponse& resp, const core::Error& why) {
  LOG_DEBUG(Log(), "login request failed ({})", why);
  SetError(resp, login_manager::ErrorUserForbidden(), "request server failed");
  return login_manager::ErrorUserForbidden();
}

core::Result<UserCtx> syncData(std::string_view authData, Bounded& channel, const Peer& peer, std::string& account,
                               std::optional<WrongProofs::Turn>& turn, Outcome& outcome, std::stop_token stop) {
  LOG_DEBUG(Log(), "srp: sync data");
  Answering<AuthResponse> a{{}, channel};
  auto req = core::json::Decode<AuthRequest>(authData);
  if (!req) {
    LogBadFrame(channel.Conn(), "Fail to parse auth request", req.error(), authData);
    a.resp.SetErrorCode(E_INVALID_REQUEST, "parse request failed");
    return core::Fail(req.error());
  }
  const std::string& name = req->Username;
  const std::string shown = logger::Outside(name, 64);
  if (core::IsReservedAccountName(name)) return core::Fail(refuse(a.resp, login_manager::ErrorUserForbidden()));
  // Only an ordinary local account, named exactly: root, system accounts and
  // names no account has belong to the other modules of the stack.
  auto local = SignableAccount(name);
  if (!local) return core::Fail(refuse(a.resp, core::Wrapf("reading local accounts failed ({})", local.error())));
  if (!*local) return core::Fail(refuse(a.resp, core::Errorf("no ordinary local account named {}", shown)));
  // A caller other than root (a screen locker) checks its own password only.
  if (!peer.system && **local != peer.id) {
    LOG_INFO(Log(), "caller uid {} may not sign in {}", peer.id, shown);
    return core::Fail(refuse(a.resp, core::Errorf("caller uid {} may not sign in {}", peer.id, shown)));
  }
  account = name;
  // One handshake at a time per account, from here through the answer to
  // its proof: parallel clients guess no faster than one.
  auto taken = Throttle().Take(name, channel.Deadline(), stop);
  if (!taken) {
    // The wait was the agent's: the refusal itself still goes out.
    channel.Restart(std::chrono::steady_clock::now() + GetLimits().handshake);
    if (core::Is(taken.error(), ErrorSigninBusy())) {
      outcome.Refuse(ErrorSigninBusy().Message());
      a.resp.SetErrorCode(E_SIGNIN_BUSY, ErrorSigninBusy().Message());
    } else {
      SetError(a.resp, login_manager::ErrorRequestTimeout(), "request server failed");
    }
    return core::Fail(taken.error());
  }
  turn.emplace(std::move(*taken));
  // The wait for the turn was not the client's: the rest has a whole budget.
  channel.Restart(std::chrono::steady_clock::now() + GetLimits().handshake);
  core::Result<UserCtx> user = login_manager::LoginManager().Request(name, kRequestTimeout, stop);
  if (!user) {
    const core::Error brokerErr = user.error();
    if (core::Is(brokerErr, login_manager::ErrorRequestTimeout()) &&
        utils::GlobalWatcher().Get(utils::VerifierDbReady)) {
      LOG_INFO(Log(), "fallback to get db user data");
      user = getUserInfo(name);
      if (!user) {
        LOG_INFO(Log(), "login request failed with db ({})", user.error());
        if (!stop.stop_requested()) outcome.Refuse("directory unreachable and no stored record");
        SetError(a.resp, brokerErr, "request server failed");
        return core::Fail(brokerErr);
      }
      if (auto why = OfflineRefusal(name, *user)) {
        outcome.Refuse(*why);
        a.resp.SetErrorCode(E_CONNECTION_ERROR, *why);
        return core::Fail(brokerErr);
      }
    } else {
      // Forbidden: the directory has no such account here, a local one.
      if (core::Is(brokerErr, login_manager::ErrorUserForbidden())) {
        LOG_DEBUG(Log(), "login request failed ({})", brokerErr);
      } else {
        LOG_INFO(Log(), "login request failed ({})", brokerErr);
        if (!stop.stop_requested())
          outcome.Refuse(core::Is(brokerErr, login_manager::ErrorRequestTimeout())
                             ? "directory unreachable and no stored record"
                             : "directory query failed");
      }
      SetError(a.resp, brokerErr, "request server failed");
      return core::Fail(brokerErr);
    }
  }
  // The directory's record must name this very account: a record "ſam" that
  // the cloud matched to "sam" by Unicode folding does not.
  if (!core::SameAccountName(user->Username, name)) {
    outcome.Refuse("the directory's record names another account");
    return core::Fail(refuse(a.resp, core::Errorf("directory record {} does not name local account {}",
                                                  logger::Outside(user->Username, 64), shown)));
  }
  outcome.write = true;
  if (user->UserStatus != "Active") {
    const core::Error err = core::Errorf("user disabled ({})", shown);
    LOG_INFO(Log(), "{}", err);
    outcome.Refuse(statusReason(user->UserStatus));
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

core::Status exchangePartialKey(srp::SRP& engine, Bounded& channel) {
  LOG_DEBUG(Log(), "srp: exchange partial key");
  Answering<ExchangePartialKeyResponse> a{{}, channel};
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Failed to read key request ({})", frame.error());
    SetError(a.resp, frame.error(), "read request failed");
    return core::Fail(frame.error());
  }
  auto req = core::json::Decode<ExchangePartialKeyRequest>(*frame);
  if (!req) {
    LogBadFrame(channel.Conn(), "Failed to parse key request", req.error(), *frame);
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
                          const std::string& saltHex, Bounded& channel, bool& wrongProof) {
  LOG_DEBUG(Log(), "srp: challenge key");
  Answering<ChallengeKeyResponse> a{{}, channel};
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    SetError(a.resp, frame.error(), "read request failed");
    return core::Fail(frame.error());
  }
  auto req = core::json::Decode<ChallengeKeyRequest>(*frame);
  if (!req) {
    LogBadFrame(channel.Conn(), "Fail to parse challenge request", req.error(), *frame, false);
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
    LOG_INFO(Log(), "{}", err);
    a.resp.SetErrorCode(E_AUTH_FAIL, "challenge failed");
    wrongProof = true;
    return core::Fail(err);
  }
  a.resp.ServerM = *m;
  a.resp.Success = true;
  return {};
}

core::Status doubleCheck(Bounded& channel) {
  LOG_DEBUG(Log(), "srp: double check");
  Answering<DoubleCheckResponse> a{{}, channel};
  auto frame = readFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    SetError(a.resp, frame.error(), "read request failed");
    return core::Fail(frame.error());
  }
  auto req = core::json::Decode<DoubleCheckRequest>(*frame);
  if (!req) {
    LogBadFrame(channel.Conn(), "Fail to parse challenge request", req.error(), *frame, false);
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

// The store's last sign-in, which the sign-in component outside this program
// writes after its own: a password proved here is a sign-in as well, online
// or from the stored record.
void noteSignIn(const std::string& userID) {
  auto set = db::RandomDb().SetLastLogin(userID, core::NowUnix());
  if (!set) {
    LOG_ERROR(Log(), "Noting the sign-in of user {} failed ({})", logger::Outside(userID, 64),
              logger::Outside(set.error()));
  } else if (!*set) {
    LOG_DEBUG(Log(), "No stored row of user {} to note its sign-in in", logger::Outside(userID, 64));
  }
}

}  // namespace

void ResetJournalForTest() { journalGates().Clear(); }

core::Result<core::Bytes> srpHandshake(std::string_view authData, Bounded& channel, const Peer& peer, std::stop_token stop) {
  std::string account;
  std::optional<WrongProofs::Turn> turn;
  Outcome outcome;
  struct Journal {
    const std::string& account;
    const Peer& peer;
    Outcome& outcome;
    ~Journal() {
      if (outcome.write) journal(account, peer, outcome.refused);
    }
  } journalLine{account, peer, outcome};
  auto user = syncData(authData, channel, peer, account, turn, outcome, stop);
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
    if (wrongProof) {
      // The delay it earns holds the turn; this worker goes on at once.
      Throttle().Failed(account);
      outcome.Refuse("wrong password");
    }
    return core::Fail(st.error());
  }
  // A right password forgets no failure: a reset would hand whoever guesses
  // beside its user new free attempts after each of their sign-ins.
  turn.reset();
  OfflineSucceeded(account);
  // The server's proof is on its way: the client checks it meanwhile.
  noteSignIn(user->UserID);
  if (auto st = doubleCheck(channel); !st) return core::Fail(st.error());
  outcome.refused.clear();
  return engine.Key();
}

}  // namespace ipc
