// Who may sign in as whom, the time limits of a connection, and the delay
// that wrong proofs for one account earn.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "activity/activity.h"
#include "core/env.h"
#include "core/cancel.h"
#include "ipc/ipc_internal.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kServiceAccount = "zezazezuvodezo";
// Failed records under this name and TakeReport matches on it, so both must use the same constant.
constexpr std::string_view kFailedEvent = "user_login_failed";

Limits load() {
  Limits l;
  core::MillisFromEnv("PLENX_HANDSHAKE_TIMEOUT_MS", l.handshake, 1);
  core::MillisFromEnv("PLENX_IDLE_TIMEOUT_MS", l.idle, 1);
  core::MillisFromEnv("PLENX_SIGNIN_DELAY_MS", l.delayUnit, 1);
  core::MillisFromEnv("PLENX_SIGNIN_DELAY_CAP_MS", l.delayCap, 1);
  core::MillisFromEnv("PLENX_SIGNIN_WINDOW_MS", l.window, 1);
  return l;
}

}  // namespace

namespace {
// The environment is read once, at the first call; later changes to it have no effect.
Limits& limits() {
  static Limits l = load();
  return l;
}
}  // namespace

const Limits& GetLimits() { return limits(); }

// Takes no lock, so no other thread may be using the limits meanwhile.
void SetLimitsForTest(const Limits& l) { limits() = l; }

// An empty optional means the name may not sign in; an error means the lookup failed.
core::Result<std::optional<AccountId>> SignableAccount(const std::string& name) {
  if (name == kServiceAccount) return std::optional<AccountId>();
  return OrdinaryAccount(name);
}

// Folds ASCII letters only and compares other bytes as they are. "Alice" equals "alice", but "ſam"
// is four bytes in UTF-8 against three for "sam" and fails on size.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- Bounded ---------------------------------------------------------------

Bounded::Bounded(IChannel& inner, NativeConn fd, std::chrono::milliseconds budget)
    : inner_(inner), fd_(fd), budget_(budget), deadline_(Clock::now() + budget) {}

void Bounded::Restart() { deadline_ = Clock::now() + budget_; }

// Each operation gets what is left of one shared deadline, not a fresh timeout: 4 s into a 10 s
// budget, a read may take 6 s. Less than a millisecond rounds to zero and counts as expired, since
// a zero timeout on a Linux socket means waiting forever.
core::Status Bounded::arm() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left <= std::chrono::milliseconds(0)) {
    expired_ = true;
    return core::Fail("handshake deadline passed");
  }
  SetSocketTimeouts(fd_, left);
  return {};
}

core::Result<std::optional<std::string>> Bounded::Read() {
  if (auto st = arm(); !st) return core::Fail(st.error());
  auto got = inner_.Read();
  // A failure before the deadline, such as a closed connection, leaves expired_ alone, which keeps
  // the two cases apart.
  if (!got && Clock::now() >= deadline_) expired_ = true;
  return got;
}

core::Status Bounded::Write(std::string_view msg) {
  if (auto st = arm(); !st) return st;
  auto st = inner_.Write(msg);
  if (!st && Clock::now() >= deadline_) expired_ = true;
  return st;
}

// ---- WrongProofs -------------------------------------------------------------


std::chrono::milliseconds WrongProofs::delayFor(int failures) const {
  if (failures < kFreeWrongProofs) return std::chrono::milliseconds(0);
  const Limits& l = GetLimits();
  auto d = l.delayUnit;
  // With a unit of 1 s and a cap of 5 s, the delays from the first counted failure on are 1, 2, 4
  // and 5 s. Stopping at the cap also keeps the doubling from overflowing.
  for (int i = kFreeWrongProofs; i < failures && d < l.delayCap; ++i) d *= 2;
  return std::min(d, l.delayCap);
}

void WrongProofs::forgetOld(Account& a, Clock::time_point now) const {
  // Resets the whole entry, including its queue time and unclaimed reports.
  if (a.failures > 0 && now - a.last > GetLimits().window) a = Account{};
}

bool WrongProofs::Wait(const std::string& account, std::stop_token stop) {
  Clock::time_point until;
  {
    std::lock_guard l(mu_);
    auto it = accounts_.find(account);
    // Looked up with find, so names without failures add no entry.
    if (it == accounts_.end()) return true;
    const auto now = Clock::now();
    forgetOld(it->second, now);
    const auto d = delayFor(it->second.failures);
    if (d.count() == 0) return true;
    // Attempts in parallel take turns: each one waits a whole delay.
    until = std::max({now, it->second.last + d, it->second.nextFree});
    until = std::min(until, now + GetLimits().delayCap);
    // Books the next turn. With d = 2 s and the last failure at 0, two attempts at 0.5 s run at 2
    // s and 4 s, if the cap allows.
    it->second.nextFree = until + d;
  }
  LOG_INFO(Log(), "delaying the sign-in of {} after wrong passwords", account);
  // Sleeps after mu_ is released, so other accounts are not held up.
  return core::SleepFor(stop, until - Clock::now());
}

void WrongProofs::Failed(const std::string& account) {
  {
    std::lock_guard l(mu_);
    Account& a = accounts_[account];
    const auto now = Clock::now();
    forgetOld(a, now);
    ++a.failures;
    a.last = now;
    // Counts the events written below, for TakeReport to claim.
    ++a.recorded;
  }
  db::ActivityCtx ctx;
  ctx.Level = db::WarningActivityLevel;
  ctx.LogTime = LocalNow();
  ctx.Actor = account;
  ctx.Event = std::string(kFailedEvent);
  ctx.DisplayArgs = std::vector<std::string>{account, HostName()};
  activity::AddToCache(ctx);
}

void WrongProofs::Succeeded(const std::string& account) {
  std::lock_guard l(mu_);
  accounts_.erase(account);
}

// Claims one recorded failure per call: after two failures, two matching reports return true and a
// third returns false.
bool WrongProofs::TakeReport(std::string_view event, const std::string& actor) {
  if (event != kFailedEvent) return false;
  std::lock_guard l(mu_);
  auto it = accounts_.find(actor);
  if (it == accounts_.end() || it->second.recorded == 0) return false;
  --it->second.recorded;
  return true;
}

void WrongProofs::ResetForTest() {
  std::lock_guard l(mu_);
  accounts_.clear();
}

WrongProofs& Throttle() {
  static WrongProofs w;
  return w;
}

}  // namespace ipc
