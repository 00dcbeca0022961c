// The event catalogue, the uploaded form of an event and the recording side.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "activity/activity.h"
#include "activity/activity_internal.h"
#include "core/clock.h"
#include "system/system.h"
#include "utils/utils.h"

namespace activity {

PLENX_COMPONENT_LOGGER(Log, "lib_activity_service")

namespace {

const std::map<std::string, std::string, std::less<>>& activityTemplateMap() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"user_enabled", "[0] has been taken over by Plenx Identity successfully."},
      {"user_disabled", "[0] has been disabled on [1] successfully."},
      {"user_renamed", "[0] has been renamed to [1] on [2]."},
      {"user_privilege_changed",
       "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {"user_signed_out", "[0] has been forced to sign out on [1]."},
      {"agent_approved", "[0] has been taken over by Plenx Identity successfully."},
      {"agent_upgraded", "Agent on [0] has been upgraded to [1] successfully."},
      {"agent_uninstalled",
       "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled "
       "on the device."},
      {"user_login_succeeded", "[0] has signed in to [1] successfully."},
      {"user_login_failed", "[0] has failed to sign in to [1]."},
      {"user_created", "[0] has been created on [1] as a [2] successfully."},
      {"user_password_updated", "[0]'s password has been changed on [1]."},
  };
  return m;
}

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
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  long offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return db::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                       std::chrono::seconds(offset)};
}

void addEvent(const char* event, std::vector<std::string> args) {
  db::ActivityCtx ctx;
  ctx.ID = 0;
  ctx.Level = db::InfoActivityLevel;
  ctx.LogTime = now();
  ctx.Actor = "system";
  ctx.Event = event;
  ctx.DisplayArgs = std::move(args);
  AddToCache(ctx);
}

}  // namespace

const std::string& hostname() {
  auto& s = hostState();
  std::lock_guard lock(s.m);
  if (!s.name) {
    auto h = sys::Manager().Hostname();
    s.name = h ? *h : std::string();
  }
  return *s.name;
}

std::string levelName(int level) {
  switch (level) {
    case db::InfoActivityLevel: return "info";
    case db::WarningActivityLevel: return "warning";
    case db::ErrorActivityLevel: return "error";
    default: return "";
  }
}

core::Result<std::string> replaceWithArgs(const std::string& str, const std::vector<std::string>& repl) {
  std::string out;
  out.reserve(str.size());
  size_t last = 0;  // end of the previous placeholder
  size_t i = 0;
  while ((i = str.find('[', i)) != std::string::npos) {
    size_t j = i + 1;
    while (j < str.size() && str[j] >= '0' && str[j] <= '9') ++j;
    if (j == i + 1 || j >= str.size() || str[j] != ']') {
      ++i;  // not a placeholder; a later "[" may still start one
      continue;
    }
    const std::string_view digits(str.data() + i + 1, j - i - 1);
    size_t index = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return core::Fail(core::Errorf("invalid placeholder number \"{}\" (value out of range)", digits));
    if (index >= repl.size()) return core::Fail("index out of range");
    out.append(str, last, i - last);
    out.append(repl[index]);
    last = i = j + 1;
  }
  out.append(str, last, std::string::npos);
  return out;
}

std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& ctx) {
  const auto& templates = activityTemplateMap();
  auto it = templates.find(ctx.Event);
  if (it == templates.end()) return std::nullopt;
  static const std::vector<std::string> none;
  auto text = replaceWithArgs(it->second, ctx.DisplayArgs ? *ctx.DisplayArgs : none);
  if (!text) return std::nullopt;
  protocol::ActivityMessage msg;
  msg.Level = levelName(ctx.Level);
  msg.Timestamp = std::chrono::floor<std::chrono::milliseconds>(ctx.LogTime.Time).time_since_epoch().count();
  msg.Actor = ctx.Actor;
  msg.Event = std::move(*text);
  return msg;
}

std::string ToReadablePrivilege(std::string_view privilege) {
  std::string p(privilege);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p == "administrator") return "admin";
  if (p == "sudo") return "admin (password required sudo)";
  return "general user";
}

std::string describe(const db::ActivityCtx& ctx) {
  return fmt::format("db.ActivityCtx{{ID:{}, Level:{}, LogTime:{}, Actor:\"{}\", Event:\"{}\", DisplayArgs:{}}}",
                     ctx.ID, ctx.Level, db::FormatLogTime(ctx.LogTime), ctx.Actor, ctx.Event,
                     ctx.MarshalDisplayArgs());
}

void AddToCache(const db::ActivityCtx& ctx) {
  if (auto st = db::ActivityDb().InsertActivityCache(std::span<const db::ActivityCtx>(&ctx, 1)); !st) {
    LOG_ERROR(Log(), "InsertActivityCache: {}", st.error());
  }
  cacheUpdated().Set(true);
}

void AddUserEnabled(const std::string& username) { addEvent("user_enabled", {username, hostname()}); }

void AddUserDisabled(const std::string& username) { addEvent("user_disabled", {username, hostname()}); }

void AddUserRenamed(const std::string& rawUsername, const std::string& newUsername) {
  addEvent("user_renamed", {rawUsername, newUsername, hostname()});
}

void AddUserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                             const std::string& newPrivilege) {
  addEvent("user_privilege_changed",
           {username, ToReadablePrivilege(rawPrivilege), ToReadablePrivilege(newPrivilege), hostname()});
}

void AddUserSignedOut(const std::string& username) { addEvent("user_signed_out", {username, hostname()}); }

void AddAgentApproved() { addEvent("agent_approved", {hostname()}); }

void AddAgentUpgraded(const std::string& version) { addEvent("agent_upgraded", {hostname(), version}); }

void UpdateIfAgentUpgraded() {
  auto stored = utils::GetConfig("agent_version");
  if (stored && *stored == kAgentVersion) return;
  if (auto st = utils::SetConfig("agent_version", kAgentVersion); !st) {
    LOG_ERROR(Log(), "utils.SetConfig {}", st.error());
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
