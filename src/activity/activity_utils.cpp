// The recording side of activity events: host name, cache writes and the
// version check at start.
#include <mutex>
#include <optional>

#include "activity/activity.h"
#include "activity/activity_internal.h"
#include "core/clock.h"
#include "core/os.h"
#include "system/system.h"
#include "utils/utils.h"

namespace activity {

PLENX_COMPONENT_LOGGER(Log, "lib_activity_service")

namespace {

// An unset `name` means not read yet; an empty string means the read failed. `m` guards the field.
struct HostState {
  std::mutex m;
  std::optional<std::string> name;
};

HostState& hostState() {
  static HostState s;
  return s;
}

// Now, with the local zone's offset, as the cache stores it.
db::ZonedTime now() {
  const auto t = core::SystemClock().Now();
  return db::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                       std::chrono::seconds(core::LocalOffset(std::chrono::system_clock::to_time_t(t)))};
}

void addEvent(const char* event, std::vector<std::string> args, int level = db::InfoActivityLevel) {
  db::ActivityCtx ctx;
  ctx.ID = 0;
  ctx.Level = level;
  ctx.LogTime = now();
  ctx.Actor = "system";
  ctx.Event = event;
  ctx.DisplayArgs = std::move(args);
  // A refusal is logged by AddToCache; these events have no caller to tell.
  (void)AddToCache(ctx);
}

}  // namespace

// A failed lookup is stored as an empty name and not repeated. The returned reference points into
// the shared state and is valid until resetHostnameForTest clears it.
const std::string& hostname() {
  auto& s = hostState();
  std::lock_guard lock(s.m);
  if (!s.name) {
    auto h = sys::Manager().Hostname();
    s.name = h ? *h : std::string();
  }
  return *s.name;
}

void AddUserEnabled(const std::string& username) { addEvent("user_enabled", {username, hostname()}); }

void AddUserDisabled(const std::string& username) { addEvent("user_disabled", {username, hostname()}); }

void AddUserRenamed(const std::string& rawUsername, const std::string& newUsername) {
  addEvent("user_renamed", {rawUsername, newUsername, hostname()});
}

void AddUserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                             const std::string& newPrivilege) {
  // The privileges are translated before storing, so the cache holds the readable words and not
  // the raw ones.
  addEvent("user_privilege_changed",
           {username, ToReadablePrivilege(rawPrivilege), ToReadablePrivilege(newPrivilege), hostname()});
}

void AddUserSignedOut(const std::string& username) { addEvent("user_signed_out", {username, hostname()}); }

void AddUserChangeRefused(const std::string& username, const std::string& reason) {
  addEvent("user_change_refused", {username, reason, hostname()}, db::ErrorActivityLevel);
}

void AddAgentApproved() { addEvent("agent_approved", {hostname()}); }

void AddAgentUpgraded(const std::string& version) { addEvent("agent_upgraded", {hostname(), version}); }

void AddAgentUpgradeFailed(const std::string& reason) { addEvent("agent_upgrade_failed", {hostname(), reason}); }

void AddRandomKeyCreated() { addEvent("agent_random_key_created", {hostname()}, db::WarningActivityLevel); }

void UpdateIfAgentUpgraded() {
  auto stored = utils::GetConfig("agent_version");
  if (stored && *stored == kAgentVersion) return;
  if (auto st = utils::SetConfig("agent_version", kAgentVersion); !st) {
    LOG_ERROR(Log(), "utils.SetConfig {}", logger::Outside(st.error()));
    return;
  }
  AddAgentUpgraded(kAgentVersion);
}

void resetHostnameForTest() {
  auto& s = hostState();
  std::lock_guard lock(s.m);
  s.name.reset();
}

}  // namespace activity
