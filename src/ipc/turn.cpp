// The account's turn and the delay that wrong proofs for it earn.
#include <algorithm>

#include "activity/activity.h"
#include "core/os.h"
#include "ipc/ipc_internal.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFailedEvent = "user_login_failed";

}  // namespace

const core::Error& ErrorSigninBusy() {
  static const core::Error e("sign-in busy");
  return e;
}

WrongProofs::Turn::~Turn() {
  if (owner_ != nullptr) owner_->release(account_);
}

std::chrono::milliseconds WrongProofs::delayFor(int failures) const {
  if (failures < kFreeWrongProofs) return std::chrono::milliseconds(0);
  const Limits& l = GetLimits();
  auto d = l.delayUnit;
  for (int i = kFreeWrongProofs; i < failures && d < l.delayCap; ++i) d *= 2;
  return std::min(d, l.delayCap);
}

void WrongProofs::forgetOld(Account& a, Clock::time_point now) const {
  if (a.failures > 0 && now - a.last > GetLimits().window) a.failures = 0;
}

core::Result<WrongProofs::Turn> WrongProofs::Take(const std::string& account, Clock::time_point deadline,
                                                  std::stop_token stop) {
  std::unique_lock l(mu_);
  Account& a = accounts_[account];  // stays: an account held or waited for is not pruned
  forgetOld(a, Clock::now());
  if (!a.held && a.waiting.empty() && Clock::now() >= a.freeAt) {
    a.held = true;
    return Turn(this, account);
  }
  // A turn that cannot come in time is refused now, not at the deadline.
  if (a.waiting.size() >= kMaxWaitingPerAccount || a.freeAt >= deadline) {
    l.unlock();
    prune(account);
    return core::Fail(ErrorSigninBusy());
  }
  const uint64_t ticket = nextTicket_++;
  a.waiting.push_back(ticket);
  for (;;) {
    const auto now = Clock::now();
    const bool first = a.waiting.front() == ticket;
    if (first && !a.held && now >= a.freeAt) {
      a.waiting.pop_front();
      a.held = true;
      return Turn(this, account);
    }
    // A delay that outlasts the deadline is refused now, not at the deadline.
    if (now >= deadline || stop.stop_requested() || (first && !a.held && a.freeAt >= deadline)) break;
    // The first in line wakes when the delay ends; everyone on a release.
    const auto until = first && !a.held ? std::min(deadline, a.freeAt) : deadline;
    // Any release or leave wakes every waiter to look again.
    const uint64_t seen = changes_;
    cv_.wait_until(l, stop, until, [&] { return changes_ != seen; });
  }
  a.waiting.erase(std::find(a.waiting.begin(), a.waiting.end(), ticket));
  ++changes_;
  cv_.notify_all();  // the next in line may be first now
  const bool stopped = stop.stop_requested();
  l.unlock();
  prune(account);
  if (stopped) return core::Fail("service stopping");
  return core::Fail(ErrorSigninBusy());
}

void WrongProofs::release(const std::string& account) {
  {
    std::lock_guard l(mu_);
    accounts_[account].held = false;
    ++changes_;
  }
  cv_.notify_all();
  prune(account);
}

// Forgets an account that holds nothing any more.
void WrongProofs::prune(const std::string& account) {
  std::lock_guard l(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  const Account& a = it->second;
  const auto now = Clock::now();
  const bool rateKept = !a.recent.empty() && now - a.recent.back() < GetLimits().rateWindow;
  if (!a.held && a.waiting.empty() && a.failures == 0 && a.recorded == 0 && now >= a.freeAt && !rateKept)
    accounts_.erase(it);
}

void WrongProofs::Failed(const std::string& account) {
  {
    std::lock_guard l(mu_);
    Account& a = accounts_[account];
    const auto now = Clock::now();
    forgetOld(a, now);
    ++a.failures;
    a.last = now;
    a.freeAt = now + delayFor(a.failures);
    // The rate: the next answer only once the oldest of the last few has
    // left the rate window.
    a.recent.push_back(now);
    while (a.recent.size() > kMaxWrongPerRateWindow) a.recent.pop_front();
    if (a.recent.size() == kMaxWrongPerRateWindow)
      a.freeAt = std::max(a.freeAt, a.recent.front() + GetLimits().rateWindow);
    ++a.recorded;
  }
  db::ActivityCtx ctx;
  ctx.Level = db::WarningActivityLevel;
  ctx.LogTime = LocalNow();
  ctx.Actor = account;
  ctx.Event = std::string(kFailedEvent);
  ctx.DisplayArgs = std::vector<std::string>{account, core::HostName().value_or("")};
  activity::AddToCache(ctx);
}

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
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    if (it->second.held || !it->second.waiting.empty()) {
      it->second = Account{.held = it->second.held, .waiting = it->second.waiting};
      ++it;
    } else {
      it = accounts_.erase(it);
    }
  }
}

size_t WrongProofs::WaitingForTest(const std::string& account) {
  std::lock_guard l(mu_);
  auto it = accounts_.find(account);
  return it == accounts_.end() ? 0 : it->second.waiting.size();
}

WrongProofs& Throttle() {
  static WrongProofs w;
  return w;
}

}  // namespace ipc
