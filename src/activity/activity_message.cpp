// The uploaded form of a cached event: the event catalogue and the filling
// of its texts. Kept apart from the recording side, which needs the store.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "activity/activity.h"
#include "activity/activity_internal.h"
#include "core/text.h"

namespace activity {

namespace {

const std::map<std::string, std::string, std::less<>>& activityTemplateMap() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"user_enabled", "[0] has been taken over by Plenx Identity successfully."},
      {"user_disabled", "[0] has been disabled on [1] successfully."},
      {"user_renamed", "[0] has been renamed to [1] on [2]."},
      {"user_privilege_changed",
       "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {"user_signed_out", "[0] has been forced to sign out on [1]."},
      {"user_change_refused", "The directory's change of [0] was not applied on [2]: [1]."},
      {"agent_approved", "[0] has been taken over by Plenx Identity successfully."},
      {"agent_upgraded", "Agent on [0] has been upgraded to [1] successfully."},
      // Not in the cloud's own list: an offered upgrade whose installer failed.
      {"agent_upgrade_failed", "Agent on [0] upgrade failed: [1]"},
      // Not in the cloud's own list: the random-key store held no device key.
      {"agent_random_key_created", "Agent on [0] made a new device random key: the store held none."},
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

}  // namespace

// An unknown level is no reason for ToMessage to reject an event: the message goes out with an
// empty level name.
std::string levelName(int level) {
  switch (level) {
    case db::InfoActivityLevel: return "info";
    case db::WarningActivityLevel: return "warning";
    case db::ErrorActivityLevel: return "error";
    default: return "";
  }
}

// Works in one pass: the text between placeholders is copied from `str` and each argument is
// appended to `out`, which is not searched again. A user named "[1]" therefore appears literally
// and cannot pull in another argument.
core::Result<std::string> replaceWithArgs(const std::string& str, const std::vector<std::string>& repl) {
  std::string out;
  out.reserve(str.size());
  size_t last = 0;  // end of the previous placeholder
  size_t i = 0;
  while ((i = str.find('[', i)) != std::string::npos) {
    size_t j = i + 1;
    while (j < str.size() && str[j] >= '0' && str[j] <= '9') ++j;
    // For "[[1]]" the first "[" has no digit after it, so only one character is skipped and the
    // second "[" is found as the start of [1]. With arguments a and b the result is "[b]".
    if (j == i + 1 || j >= str.size() || str[j] != ']') {
      ++i;  // not a placeholder; a later "[" may still start one
      continue;
    }
    const std::string_view digits(str.data() + i + 1, j - i - 1);
    size_t index = 0;
    // Leading zeros are accepted, so [00] means index 0. A number too large for size_t is reported
    // through `ec`.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return core::Fail(core::Errorf("invalid placeholder number \"{}\" (value out of range)", digits));
    // One placeholder without an argument fails the whole text, while surplus arguments are
    // ignored.
    if (index >= repl.size()) return core::Fail("index out of range");
    out.append(str, last, i - last);
    out.append(repl[index]);
    last = i = j + 1;
  }
  // Copies the tail after the last placeholder, or the whole string when there was none, as `last`
  // is then still 0.
  out.append(str, last, std::string::npos);
  return out;
}

std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& ctx) {
  const auto& templates = activityTemplateMap();
  auto it = templates.find(ctx.Event);
  if (it == templates.end()) return std::nullopt;
  static const std::vector<std::string> none;
  // An event without DisplayArgs is treated as having an empty list, so it converts only if its
  // template has no placeholders.
  auto text = replaceWithArgs(it->second, ctx.DisplayArgs ? *ctx.DisplayArgs : none);
  if (!text) return std::nullopt;
  protocol::ActivityMessage msg;
  msg.Level = levelName(ctx.Level);
  // Rounds down to whole milliseconds. LogTime.Offset is not used: the instant alone decides the
  // timestamp.
  msg.Timestamp = std::chrono::floor<std::chrono::milliseconds>(ctx.LogTime.Time).time_since_epoch().count();
  msg.Actor = ctx.Actor;
  msg.Event = std::move(*text);
  return msg;
}

std::string ToReadablePrivilege(std::string_view privilege) {
  const std::string p = core::AsciiLower(privilege);
  if (p == "administrator") return "admin";
  if (p == "sudo") return "admin (password required sudo)";
  return "general user";
}

std::string describe(const db::ActivityCtx& ctx) {
  return fmt::format("db.ActivityCtx{{ID:{}, Level:{}, LogTime:{}, Actor:\"{}\", Event:\"{}\", DisplayArgs:{}}}",
                     ctx.ID, ctx.Level, db::FormatLogTime(ctx.LogTime), ctx.Actor, ctx.Event,
                     ctx.MarshalDisplayArgs());
}

}  // namespace activity
