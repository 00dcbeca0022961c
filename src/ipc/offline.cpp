// Sign-ins from stored records while the directory cannot be reached: how
// old a record may be, and how many wrong passwords an account may try.
#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/account_name.h"
#include "core/clock.h"
#include "db/db.h"
#include "ipc/ipc_internal.h"
#include "utils/utils.h"

namespace ipc {
namespace {

using Time = core::Clock::TimePoint;

// A setting of the data folder: a whole number of at most `max`; no file
// means 0. Anything else is logged and read as 0, like a missing file: a
// typo must not lock everybody out.
int64_t setting(const char* name, int64_t max) {
  auto text = utils::GetConfig(name);
  if (!text) return 0;
  auto v = utils::ParseConfigNumber(*text, max);
  if (!v) {
    LOG_WARN(Log(), "setting {} is not a number from 0 to {} ({}): no bound", name, max, logger::Outside(*text, 64));
    return 0;
  }
  return *v;
}

constexpr int64_t kMaxLogins = 1'000'000;
constexpr int64_t kMaxMinutes = 1'000'000;

std::string plural(int64_t n, const char* word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

// Offline attempts per account since its last right password. An attempt
// counts from the moment it is let through, before its proof arrives: a
// right proof takes it back (OfflineSucceeded), so only wrong or abandoned
// attempts stay counted. Kept in memory: a restart, which only root can
// cause, starts the count again.
struct Attempts {
  int64_t count = 0;
  bool locked = false;
  Time until{};  // end of the lock; ignored while `forever`
  bool forever = false;
};

std::mutex mu;
std::map<std::string, Attempts, std::less<>> attempts;  // guarded by mu

}  // namespace

std::optional<std::string> StaleRecord(const user::context::UserCtx& record) {
  // A record that refuses the user is never too old to refuse.
  if (record.UserStatus != "Active") return std::nullopt;
  const int64_t days = setting("offline_days", utils::kMaxOfflineDays);
  if (days == 0) return std::nullopt;
  auto confirmed = db::VerifierDb().ConfirmedAt(record.UserID);
  if (!confirmed) {
    LOG_ERROR(Log(), "reading when user {} was confirmed failed ({})", logger::Outside(record.UserID, 64),
              logger::Outside(confirmed.error()));
    return "stored record without a confirmation time, the directory could not be reached";
  }
  // A record confirmed exactly N days ago still signs in.
  if (*confirmed >= core::NowUnix() - days * 86400) return std::nullopt;
  return fmt::format("stored record older than {}, the directory could not be reached", plural(days, "day"));
}

std::optional<std::string> OfflineRefusal(const std::string& name, const user::context::UserCtx& record) {
  if (auto why = StaleRecord(record)) return why;
  // Only an attempt that goes on to a password proof counts; the handshake
  // refuses the others with their own answers.
  if (record.UserStatus != "Active" || !core::SameAccountName(record.Username, name)) return std::nullopt;
  const int64_t limit = setting("offline_failed_logins", kMaxLogins);
  if (limit == 0) return std::nullopt;
  const int64_t minutes = setting("offline_lockout_minutes", kMaxMinutes);
  const Time now = core::SystemClock().Now();
  std::string why;
  {
    std::lock_guard lk(mu);
    Attempts& a = attempts[name];
    if (a.locked && !a.forever && now >= a.until) a = {};
    if (!a.locked) {
      if (++a.count >= limit) {
        // The lock starts with the attempt that reaches the limit; its right
        // proof would still lift it.
        a.locked = true;
        a.forever = minutes == 0;
        a.until = now + std::chrono::minutes(minutes);
      }
      return std::nullopt;
    }
    why = fmt::format("{} while the directory could not be reached, offline sign-ins refused {}",
                      plural(a.count, "wrong password"),
                      a.forever ? std::string("until a sign-in the directory confirms")
                                : fmt::format("for {}", plural(minutes, "minute")));
  }
  return why;
}

void OfflineSucceeded(const std::string& account) {
  std::lock_guard lk(mu);
  attempts.erase(account);
}

void ResetOfflineForTest() {
  std::lock_guard lk(mu);
  attempts.clear();
}

}  // namespace ipc
