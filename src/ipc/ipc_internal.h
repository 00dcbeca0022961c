#pragma once
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "db/db.h"
#include "ipc/channel.h"
#include "ipc/server.h"
#include "logger/logger.h"

namespace ipc {

logger::Logger& Log();

// ---- limits of a connection (trust.cpp) ------------------------------------

// The production values; tests shorten them through the environment.
struct Limits {
  // The first request after accept, and a whole handshake from its "auth".
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // PLENX_HANDSHAKE_TIMEOUT_MS
  // Between requests.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};       // PLENX_IDLE_TIMEOUT_MS
  // Wrong proofs: after the free ones each holds the account's turn for a
  // delay from 1 s, doubling up to the cap; failures older than the window
  // are forgotten. And never more than kMaxWrongPerRateWindow answered
  // wrong proofs within rateWindow. Four free, 1, 2, 4, then 4.7 s: at most
  // 13 in any minute, 12.6 a minute in the long run, however many clients
  // try; and a waiter behind one guessing client (two delays and its
  // handshake) still gets its turn within its 10 s deadline.
  std::chrono::milliseconds delayUnit{std::chrono::seconds(1)};   // PLENX_SIGNIN_DELAY_MS
  std::chrono::milliseconds delayCap{std::chrono::milliseconds(4700)};  // PLENX_SIGNIN_DELAY_CAP_MS
  std::chrono::milliseconds window{std::chrono::minutes(15)};     // PLENX_SIGNIN_WINDOW_MS
  std::chrono::milliseconds rateWindow{std::chrono::minutes(1)};  // PLENX_SIGNIN_RATE_WINDOW_MS
};
const Limits& GetLimits();
// Replaces the limits; before any server runs.
void SetLimitsForTest(const Limits& limits);

inline constexpr int kFreeWrongProofs = 4;
inline constexpr size_t kMaxWrongPerRateWindow = 13;
// Sign-ins that may wait for one account's turn; any beyond get code 12.
inline constexpr size_t kMaxWaitingPerAccount = 4;
// Connections of one uid other than root, and of all of them together: root
// (sshd, login, su) always finds a free worker.
inline constexpr int kMaxConnectionsPerUser = 16;
inline constexpr int kMaxConnectionsNotRoot = kMaxConnections - 32;
// Unparsable frames one connection may send before it is closed; a uid
// other than root whose connections are closed for it kMaxBadConnections
// times within kBadUidWindow is refused for that long.
inline constexpr int kMaxBadFrames = 8;
inline constexpr int kMaxBadConnections = 3;
inline constexpr std::chrono::seconds kBadUidWindow{60};
// A repeated error of one connection is logged at most once per interval.
inline constexpr std::chrono::seconds kRepeatInterval{10};

// The account of `name` when it is exactly the name of an ordinary local
// account other than the service account; none otherwise.
core::Result<std::optional<AccountId>> SignableAccount(const std::string& name);
// The platform's side of it, without the service account rule (trust_<os>.cpp).
core::Result<std::optional<AccountId>> OrdinaryAccount(const std::string& name);
// Now with the local zone's offset, as the sign-in component stamps events.
db::ZonedTime LocalNow();

// One connection's state: its peer, whether it signed in, its framing (for
// its deadline) and its count of unparsable frames.
struct ConnectionState {
  bool authed = false;
  Peer peer;
  StringIpc* framing = nullptr;
  int badFrames = 0;
  // Each kind of error line at most once per interval.
  logger::RepeatLimiter repeats{kRepeatInterval};
  // Counts a frame that was no valid request (or handshake step); the
  // connection ends once it reaches kMaxBadFrames.
  void BadFrame() { ++badFrames; }
};

// The reads and writes of one handshake, all by one deadline (the
// connection's framing is armed with what is left before each wait).
class Bounded final : public IChannel {
 public:
  Bounded(IChannel& inner, ConnectionState& conn, std::chrono::steady_clock::time_point deadline);
  ~Bounded() override;
  // A new deadline for the rest (after a wait the client did not cause).
  void Restart(std::chrono::steady_clock::time_point deadline);
  // Whether the deadline has passed.
  bool Expired() const;
  ConnectionState& Conn() { return conn_; }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  core::Result<std::optional<std::string>> Read() override;
  core::Status Write(std::string_view msg) override;

 private:
  IChannel& inner_;
  ConnectionState& conn_;
  std::chrono::steady_clock::time_point deadline_;
};

// "sign-in busy": the account's turn did not come (enough wait already, or
// not before the handshake's deadline).
const core::Error& ErrorSigninBusy();

// Wrong proofs per local account, and the account's turn: one handshake at
// a time per account, from its name through the answer to its proof. The
// others wait first come, first served, within their deadline; a few at
// most, any beyond are refused. After kFreeWrongProofs within the window a
// wrong proof keeps the turn for a delay that doubles with every further
// failure, so parallel clients get no more answers than one; the worker
// does not wait it out, the next turn does; and at most
// kMaxWrongPerRateWindow are answered within the rate window. A success
// forgets nothing (the window does). Each failure is recorded as a "user_login_failed" activity event here, since a
// guessing client would not report it. Thread-safe.
class WrongProofs {
 public:
  // Holds an account's turn until destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(WrongProofs* owner, std::string account) : owner_(owner), account_(std::move(account)) {}
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), account_(std::move(o.account_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    WrongProofs* owner_ = nullptr;
    std::string account_;
  };
  // The turn of `account`, or ErrorSigninBusy, or the stop's error.
  core::Result<Turn> Take(const std::string& account, std::chrono::steady_clock::time_point deadline,
                          std::stop_token stop);
  // Called while holding the turn.
  void Failed(const std::string& account);
  // Whether a client's own report of `event` for `actor` repeats a failure
  // recorded here; each recorded failure absorbs one report.
  bool TakeReport(std::string_view event, const std::string& actor);
  void ResetForTest();
  // How many wait in line for `account`'s turn.
  size_t WaitingForTest(const std::string& account);

 private:
  struct Account {
    int failures = 0;                               // within the window
    std::chrono::steady_clock::time_point last;      // latest failure
    std::chrono::steady_clock::time_point freeAt;    // end of the delay it earned
    int recorded = 0;  // failures recorded here that a client may report again
    std::deque<std::chrono::steady_clock::time_point> recent;  // the latest failures, for the rate
    bool held = false;
    std::deque<uint64_t> waiting;  // tickets, first come first
  };
  std::chrono::milliseconds delayFor(int failures) const;
  void forgetOld(Account& a, std::chrono::steady_clock::time_point now) const;
  void release(const std::string& account);
  void prune(const std::string& account);
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t nextTicket_ = 0;
  uint64_t changes_ = 0;  // counts releases and leaves, for the waits
  std::map<std::string, Account, std::less<>> accounts_;
};
WrongProofs& Throttle();

// Logs "<what> (<error>, <excerpt of frame>)" at error level through the
// connection's gate for that kind of line, the frame escaped and cut short
// (`show` false: the error alone); counts the bad frame. An empty frame
// (the client left) is a debug line only.
void LogBadFrame(ConnectionState& conn, std::string_view what, const core::Error& err, std::string_view frame,
                 bool show = true);

// Serves one frame of a connection; false when the connection must end (a
// handshake that ran past its deadline, too many unparsable frames).
bool handleRequest(ConnectionState& conn, std::string_view rawRequest, ChannelPipe& pipe, const Router& router,
                   std::stop_token stop);
// Sends {"success":false,"data":<err>}; failures are logged.
void responseError(IChannel& channel, const ErrorResult& err);
// ---- sign-ins from stored records (offline.cpp) ---------------------------
// Settings of the data folder (whole numbers; no file or 0: no bound):
// `offline_days`, how many days after the directory last confirmed a stored
// record it still signs in; `offline_failed_logins` and
// `offline_lockout_minutes`, after that many offline attempts without a
// right password the account's offline sign-ins are refused for that long
// (0 minutes: until a sign-in the directory confirms). Attempts are counted
// in memory, per local account.

// Why the stored `record` may not sign `name` in now (the handshake's
// journal line names it); none when it may (the attempt is then counted).
std::optional<std::string> OfflineRefusal(const std::string& name, const user::context::UserCtx& record);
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

// Forgets which journal lines were held back (each test starts afresh).
void ResetJournalForTest();

// "check_account" {"username"}: {"managed": whether the directory manages
// that local account, "status": its status word}. Root asks for anyone, any
// other caller for itself only (code 4 otherwise).
inline constexpr std::string_view kAccountStatusAction = "check_account";
Response accountStatus(std::string_view data, const Peer& peer, std::stop_token stop);

}  // namespace ipc
