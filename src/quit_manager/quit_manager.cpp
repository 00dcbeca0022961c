/*
 * Saves the enabled state of the tracked accounts to a file and, when the device leaves, decides
 * whether administrator access has to be restored. Track writes the file once and recoverTracked
 * reads it back during a later DoQuit; the path they share is resolved once under a mutex. DoQuit
 * lifts the directory's locks, then looks for an enabled administrator other than the service
 * account, and only without one runs enableAdmins followed by recoverTracked. A failure on a
 * single account stops Track from writing, while in DoQuit it is logged and the next account
 * follows.
 */
#include "quit_manager/quit_manager.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/account_name.h"
#include "quit_manager/quit_manager_internal.h"
#include "user/user.h"
#include "utils/utils.h"

namespace quit_manager {

PLENX_COMPONENT_LOGGER(Log, "lib_quit_manager")

namespace {

// Accounts whose enabled state is recorded at the first approval.
const std::vector<std::string>& trackedUsernames() {
  static const std::vector<std::string> names{"Administrator"};
  return names;
}

// The outer optional tells whether the path was looked up yet, the Result inside how that went. A
// failed lookup is kept too, until ResetForTest clears it.
struct PathState {
  std::mutex m;
  std::optional<core::Result<std::string>> path;
};

PathState& pathState() {
  static PathState s;
  return s;
}

// The last state read back by recoverTracked.
QuitManager& quitManangerInstance() {
  // Has no lock of its own; it relies on DoQuit not running twice at the same time.
  static QuitManager instance;
  return instance;
}

// How the record is shown in log lines: {true} or {false}.
std::string recordText(const UserContext& ctx) { return ctx.Enabled ? "{true}" : "{false}"; }

// The track file's text; an empty map stays an object so readers see "user_map":{}.
std::string encodeTrackFile(const QuitManager& qm) {
  core::json::Json users = core::json::Json::object();
  for (const auto& [name, ctx] : qm.UserMap) users[name] = core::json::ToJson(ctx);
  core::json::Json root = core::json::Json::object();
  root["user_map"] = std::move(users);
  return core::json::Dump(root);
}

}  // namespace

core::Result<std::string> trackFilePath() {
  auto& s = pathState();
  std::lock_guard lock(s.m);
  if (!s.path) s.path = utils::GetDataFolder("quit_manager");
  return *s.path;
}

void ResetForTest() {
  {
    auto& s = pathState();
    std::lock_guard lock(s.m);
    s.path.reset();
  }
  quitManangerInstance() = QuitManager{};
}

core::Status Track() {
  auto path = trackFilePath();
  if (!path) return core::Fail(path.error());
  struct stat st {};
  // Only the file's presence counts, not its content, so a later call cannot replace the first
  // recorded state.
  if (::stat(path->c_str(), &st) == 0) return core::Ok();

  QuitManager qm;
  for (const auto& name : trackedUsernames()) {
    auto exists = user::IsExists(name);
    if (!exists) {
      LOG_ERROR(Log(), "user.IsExists failed {}", exists.error());
      // Writing now would fix a record without this account for good.
      return core::Fail(core::Wrapf("quit_manager track for {} failed ({})", name, exists.error()));
    }
    if (!*exists) {
      LOG_INFO(Log(), "quit_manager track for {} not exists", name);
      // An absent account is no error: the file is still written without it, and an account
      // created under that name later is not recorded.
      continue;
    }
    auto enabled = user::GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "user.GetEnabled failed {}", enabled.error());
      return core::Fail(core::Wrapf("quit_manager track for {} failed ({})", name, enabled.error()));
    }
    qm.UserMap[name] = UserContext{*enabled};
  }
  return utils::WriteFile(*path, encodeTrackFile(qm), utils::kWriteFlags, 0600);
}

core::Result<std::map<std::string, bool>> getAdmins() {
  std::map<std::string, bool> admins;
  auto names = user::List();
  if (!names) return core::Fail(names.error());
  for (const auto& name : *names) {
    auto isAdmin = user::IsUserInAdminGroup(name);
    if (!isAdmin) {
      LOG_ERROR(Log(), "enableAdmins: IsUserInAdminGroup for {} failed, {}", name, isAdmin.error());
      // Leaving the account out also means it cannot count as the enabled administrator that makes
      // the restore unnecessary.
      continue;
    }
    if (!*isAdmin) continue;
    auto enabled = user::GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

void enableAdmins(const std::map<std::string, bool>& admins) {
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    LOG_INFO(Log(), "enableAdmins: re-enable {}", name);
    if (auto st = user::SetEnabled(name, true); !st) {
      LOG_ERROR(Log(), "enableAdmins: SetEnabled for {} failed, {}", name, st.error());
    }
  }
}

void recoverTracked() {
  auto path = trackFilePath();
  QuitManager& qm = quitManangerInstance();
  // Cleared before the read, so that a failed read does not leave the accounts of an earlier
  // recovery behind.
  qm = QuitManager{};
  core::Status read = path ? utils::ReadFileToStruct(*path, qm) : core::Status(core::Fail(path.error()));
  if (!read) {
    LOG_ERROR(Log(), "recoverTracked: ReadFileToStruct failed, {}", read.error());
    return;
  }
  for (const auto& [name, ctx] : qm.UserMap) {
    LOG_INFO(Log(), "DoQuitRecover for {}, {}", name, recordText(ctx));
    // Works in both directions: an account recorded as false is disabled again, even if
    // enableAdmins enabled it a moment ago.
    if (auto st = user::SetEnabled(name, ctx.Enabled); !st) {
      LOG_ERROR(Log(), "DoQuitRecover for {}, {} failed {}", name, recordText(ctx), st.error());
    }
  }
}

namespace {

void restoreAdministrators() {
  auto names = user::List();
  if (!names) return;
  // Done for all listed accounts before the administrator check, so it also happens when the
  // restore is skipped. The results are dropped, and a failure on one account does not hold up the
  // rest.
  for (const auto& name : *names) (void)user::CleanupUserSetting(name);

  auto admins = getAdmins();
  if (!admins) {
    LOG_ERROR(Log(), "DoQuit: getAdmins failed, {}", admins.error());
    return;
  }
  for (const auto& [name, enabled] : *admins) {
    // The service account does not count as a usable administrator, however its name is spelled as
    // long as SameAccountName matches. It stays in the map, though, so enableAdmins enables it too
    // if it is disabled.
    if (!core::SameAccountName(name, core::kServiceAccount) && enabled) {
      LOG_INFO(Log(), "DoQuit: There's an enabled admin ({}), skip", name);
      return;
    }
  }
  LOG_INFO(Log(), "DoQuit: There's no enabled admin, do quit");
  enableAdmins(*admins);
  recoverTracked();
}

}  // namespace

void DoQuit() {
  // The directory's locks go first: an administrator among them makes the
  // restore unnecessary, and the tracked state recovered last wins.
  releaseDirectoryLocks();
  restoreAdministrators();
  // Last, so that the accounts released above are reported as enabled again.
  reportChangedAccounts();
}

}  // namespace quit_manager
