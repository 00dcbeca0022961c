// Who may sign in as whom and the time limits of a connection.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/account_name.h"
#include "core/env.h"
#include "core/os.h"
#include "ipc/ipc_internal.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

Limits load() {
  Limits l;
  core::MillisFromEnv("PLENX_HANDSHAKE_TIMEOUT_MS", l.handshake, 1);
  core::MillisFromEnv("PLENX_IDLE_TIMEOUT_MS", l.idle, 1);
  core::MillisFromEnv("PLENX_SIGNIN_DELAY_MS", l.delayUnit, 1);
  core::MillisFromEnv("PLENX_SIGNIN_DELAY_CAP_MS", l.delayCap, 1);
  core::MillisFromEnv("PLENX_SIGNIN_WINDOW_MS", l.window, 1);
  core::MillisFromEnv("PLENX_SIGNIN_RATE_WINDOW_MS", l.rateWindow, 1);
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

core::Result<std::optional<AccountId>> SignableAccount(const std::string& name) {
  if (core::SameAccountName(name, core::kServiceAccount)) return std::optional<AccountId>();
  return OrdinaryAccount(name);
}

db::ZonedTime LocalNow() {
  const auto t = std::chrono::system_clock::now();
  const long offset = core::LocalOffset(std::chrono::system_clock::to_time_t(t));
  return db::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t), std::chrono::seconds(offset)};
}

// ---- Bounded ---------------------------------------------------------------

Bounded::Bounded(IChannel& inner, ConnectionState& conn, Clock::time_point deadline)
    : inner_(inner), conn_(conn), deadline_(deadline) {
  if (conn_.framing != nullptr) conn_.framing->SetDeadline(deadline_);
}

Bounded::~Bounded() {
  if (conn_.framing != nullptr) conn_.framing->SetDeadline(std::nullopt);
}

void Bounded::Restart(Clock::time_point deadline) {
  deadline_ = deadline;
  if (conn_.framing != nullptr) conn_.framing->SetDeadline(deadline_);
}

bool Bounded::Expired() const { return Clock::now() >= deadline_; }

core::Result<std::optional<std::string>> Bounded::Read() { return inner_.Read(); }

core::Status Bounded::Write(std::string_view msg) { return inner_.Write(msg); }

}  // namespace ipc
