#pragma once
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "db/db.h"
#include "ipc/channel.h"
#include "ipc/server.h"
#include "logger/logger.h"

namespace ipc {

logger::Logger& Log();

// One connection's state: its peer and whether it signed in.
struct context {
  bool authed = false;
  Peer peer;
  NativeConn fd{};
};

// Serves one frame of a connection; false when the connection must end (a
// handshake that ran past its deadline).
bool handleRequest(context& ctx, std::string_view rawRequest, ChannelPipe& pipe, const Router& router,
                   std::stop_token stop);
// Sends {"success":false,"data":<err>}; failures are logged.
void responseError(IChannel& channel, const ErrorResult& err);

// ---- limits of a connection (trust.cpp) ------------------------------------

// The production values; tests shorten them through the environment.
struct Limits {
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // PLENX_HANDSHAKE_TIMEOUT_MS
  std::chrono::milliseconds idle{std::chrono::seconds(60)};       // PLENX_IDLE_TIMEOUT_MS
  // Wrong proofs: the first delay after the free ones, doubling up to the
  // cap (which keeps a delayed answer inside the PAM module's default 20 s);
  // failures older than the window are forgotten.
  std::chrono::milliseconds delayUnit{std::chrono::seconds(1)};   // PLENX_SIGNIN_DELAY_MS
  std::chrono::milliseconds delayCap{std::chrono::seconds(12)};   // PLENX_SIGNIN_DELAY_CAP_MS
  std::chrono::milliseconds window{std::chrono::minutes(15)};     // PLENX_SIGNIN_WINDOW_MS
};
const Limits& GetLimits();
// Replaces the limits; before any server runs.
void SetLimitsForTest(const Limits& limits);

inline constexpr int kFreeWrongProofs = 5;
// Connections of one uid other than root, and of all of them together: root
// (sshd, login, su) always finds a free worker.
inline constexpr int kMaxConnectionsPerUser = 16;
inline constexpr int kMaxConnectionsNotRoot = kMaxConnections - 32;

// Both directions of `fd` give up after `d`.
void SetSocketTimeouts(NativeConn fd, std::chrono::milliseconds d);

// The account of `name` when it is exactly the name of an ordinary local
// account other than the service account; none otherwise.
core::Result<std::optional<AccountId>> SignableAccount(const std::string& name);
// The platform's side of it, without the service account rule (trust_<os>.cpp).
core::Result<std::optional<AccountId>> OrdinaryAccount(const std::string& name);
// Now with the local zone's offset, as the sign-in component stamps events.
db::ZonedTime LocalNow();
std::string HostName();
// Equal when only ASCII letters differ in case (never Unicode folding).
bool SameLetters(std::string_view a, std::string_view b);

// The reads and writes of one handshake, all within one budget.
class Bounded final : public IChannel {
 public:
  Bounded(IChannel& inner, NativeConn fd, std::chrono::milliseconds budget);
  // The budget counts from now (after a wait the caller did not cause).
  void Restart();
  // Whether a read or write found the budget spent.
  bool Expired() const { return expired_; }
  core::Result<std::optional<std::string>> Read() override;
  core::Status Write(std::string_view msg) override;

 private:
  core::Status arm();
  IChannel& inner_;
  NativeConn fd_;
  std::chrono::milliseconds budget_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

// Wrong proofs per local account. After kFreeWrongProofs within the window,
// each attempt waits a delay that doubles with every further failure; a
// success forgets them. Each failure is recorded as a "user_login_failed"
// activity event here, since a guessing client would not report it.
class WrongProofs {
 public:
  // Waits out the delay `account` has earned; false when `stop` fired.
  bool Wait(const std::string& account, std::stop_token stop);
  void Failed(const std::string& account);
  void Succeeded(const std::string& account);
  // Whether a client's own report of `event` for `actor` repeats a failure
  // recorded here; each recorded failure absorbs one report.
  bool TakeReport(std::string_view event, const std::string& actor);
  void ResetForTest();

 private:
  struct Account {
    int failures = 0;                               // within the window
    std::chrono::steady_clock::time_point last;      // latest failure
    std::chrono::steady_clock::time_point nextFree;  // when a delayed attempt may go on
    int recorded = 0;  // failures recorded here that a client may report again
  };
  std::chrono::milliseconds delayFor(int failures) const;
  void forgetOld(Account& a, std::chrono::steady_clock::time_point now) const;
  std::mutex mu_;
  std::map<std::string, Account, std::less<>> accounts_;
};
WrongProofs& Throttle();

// ---- sign-ins from stored records (offline.cpp) ---------------------------
// Settings of the data folder (whole numbers; no file or 0: no bound):
// `offline_days`, how many days after the directory last confirmed a stored
// record it still signs in; `offline_failed_logins` and
// `offline_lockout_minutes`, after that many offline attempts without a
// right password the account's offline sign-ins are refused for that long
// (0 minutes: until a sign-in the directory confirms). Attempts are counted
// in memory, per local account.

// Why the stored `record` may not sign `name` in now, logged for the journal
// with the caller; none when it may (the attempt is then counted).
std::optional<std::string> OfflineRefusal(const std::string& name, const user::context::UserCtx& record,
                                          const Peer& peer);
// Why the stored `record` is too old to sign in for the directory; none when
// it is not, or when it refuses the user anyway (status not "Active").
std::optional<std::string> StaleRecord(const user::context::UserCtx& record);
// A right password for `account`, with or without the directory.
void OfflineSucceeded(const std::string& account);
void ResetOfflineForTest();

// The SRP sign-in over `channel`: answers every step itself and returns the
// 32-byte session key. Only an ordinary local account whose directory record
// names it may sign in, and a caller other than root only as itself. `stop`
// ends a wait for the cloud service or a delay.
core::Result<core::Bytes> srpHandshake(std::string_view authData, Bounded& channel, const Peer& peer,
                                       std::stop_token stop);

// "check_account" {"username"}: {"managed": whether the directory manages
// that local account, "status": its status word}. Root asks for anyone, any
// other caller for itself only (code 4 otherwise).
inline constexpr std::string_view kAccountStatusAction = "check_account";
Response accountStatus(std::string_view data, const Peer& peer, std::stop_token stop);

}  // namespace ipc
