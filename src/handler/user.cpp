// Directory synchronisation: applying "user" answers and the full comparison.
#include "handler/user.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "activity/activity.h"
#include "db/db.h"
#include "handler/handler_internal.h"
#include "login_manager/login_manager.h"
#include "protocol/protocol.h"
#include "protocol/user_answer.h"
#include "user/user.h"
#include "websocket/conversation.h"

namespace handler {

using user::context::UserCtx;

namespace {

std::mutex lastLocalUsernamesMu;
std::vector<std::string> lastLocalUsernames;  // guarded by lastLocalUsernamesMu

bool isReserved(const std::string& name) {
  return user::SameUsername(name, "guest") || user::SameUsername(name, "zezazezuvodezo");
}

bool exists(const std::string& target, const std::vector<std::string>& list) {
  for (const auto& name : list)
    if (user::SameUsername(name, target)) return true;
  return false;
}

// Takes the record's strings: the answer is not needed once stored.
UserCtx prepareCtxFromUserInfo(protocol::UserInfo&& u) {
  UserCtx c;
  c.UserID = std::move(u.UserID);
  c.Username = std::move(u.Username);
  c.DisplayName = std::move(u.DisplayName);
  c.HashType = std::move(u.HashType);
  c.HashMeta = std::move(u.HashMeta);
  c.SrpVerifier = std::move(u.SrpVerifier);
  c.SrpSalt = std::move(u.SrpSalt);
  c.UserStatus = std::move(u.UserStatus);
  c.UID = static_cast<decltype(c.UID)>(u.UID);
  c.GID = static_cast<decltype(c.GID)>(u.GID);
  c.TOTPKey = std::move(u.TOTPKey);
  c.Privilege = std::move(u.Privilege);
  c.Version = u.Version;
  return c;
}

core::Status insertToRandomDb(const UserCtx& u, bool pwDirty) {
  db::RandomDbUserCtx row;
  if (!pwDirty) {
    auto stored = db::RandomDb().GetUser(u.UserID, "");
    if (stored) {
      row = *stored;
      pwDirty = stored->PwDirty;
    } else if (!core::Is(stored.error(), db::ErrorUserNotFound())) {
      LOG_ERROR(Log(), "Failed to GetUser {}", stored.error());
      return core::Fail(stored.error());
    }
  }
  row.UserID = u.UserID;
  row.FullName = u.DisplayName;
  row.Username = u.Username;
  row.PwDirty = pwDirty;
  row.HashType = u.HashType;
  row.HashMeta = u.HashMeta;
  if (auto st = db::RandomDb().InsertUser(std::span(&row, 1)); !st) {
    LOG_ERROR(Log(), "Failed to InsertUser {}", st.error());
    return st;
  }
  return core::Ok();
}

core::Status insertToVerifierDb(const UserCtx& c) { return db::VerifierDb().Insert(std::span(&c, 1)); }

// Signing out "fails" only on an error other than "already logged out".
enum class LogoutResult { SignedOut, NotSignedIn, Failed };
LogoutResult classify(const core::Status& st, core::Error* err) {
  if (st) return LogoutResult::SignedOut;
  if (core::Is(st.error(), user::ErrorAlreadyLogout())) return LogoutResult::NotSignedIn;
  *err = st.error();
  return LogoutResult::Failed;
}

bool isPrivilegeLowering(const std::string& current, const std::string& next) {
  return (current == "administrator" && (next == "sudo" || next == "general")) ||
         (current == "sudo" && next == "general") || (current == "local_admin" && next == "general");
}

// Drops the stored rows of a user that the directory refused, then signs the
// local account out and disables it.
void refuseUser(const std::string& username, const UserCtx& matched) {
  LOG_INFO(Log(), "Remove account {} from db", username);
  if (auto st = db::VerifierDb().Delete(std::span(&matched, 1)); !st) {
    LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", matched.UserID, st.error());
    return;
  }
  db::RandomDbUserCtx row;
  row.UserID = matched.UserID;
  if (auto st = db::RandomDb().DeleteUser(row); !st) {
    LOG_ERROR(Log(), "RandomDb Delete failed {} {}", matched.UserID, st.error());
    return;
  }
  auto present = user::IsExists(username);
  if (!present) {
    LOG_ERROR(Log(), "user.IsExists {} {}", matched.UserID, present.error());
    return;
  }
  if (!*present) return;
  core::Error why("");
  switch (classify(user::Logout(username), &why)) {
    case LogoutResult::Failed:
      LOG_ERROR(Log(), "user.Logout {} {}", username, why);
      return;
    case LogoutResult::SignedOut:
      activity::AddUserSignedOut(username);
      break;
    case LogoutResult::NotSignedIn:
      break;
  }
  auto enabled = user::GetEnabled(username);
  if (!enabled) {
    LOG_ERROR(Log(), "user.GetEnabled {} {}", matched.UserID, enabled.error());
    return;
  }
  if (!*enabled) return;
  if (auto st = user::SetEnabled(username, false); !st) {
    LOG_ERROR(Log(), "user.SetEnabled {} {}", username, st.error());
    return;
  }
  activity::AddUserDisabled(username);
}

// Stores one returned record and brings its local account in line.
// `mayBeStored` false: the store is known not to hold the user.
void applyUser(const UserCtx& newCtx, bool mayBeStored) {
  core::Result<UserCtx> old = core::Fail(db::ErrorUserNotFound());
  if (mayBeStored) old = db::VerifierDb().GetByUserID(newCtx.UserID);
  const bool isNew = !old && core::Is(old.error(), db::ErrorUserNotFound());
  if (!old && !isNew) {
    LOG_ERROR(Log(), "Update account (GetByUsername) failed {}, {}", newCtx.Username, old.error());
    return;
  }
  if (isReserved(newCtx.Username)) return;

  core::Error why("");
  if (isNew) {
    if (auto st = insertToRandomDb(newCtx, true); !st) {
      LOG_ERROR(Log(), "fail to insert into random db ({})", st.error());
      return;
    }
    if (auto st = insertToVerifierDb(newCtx); !st) {
      LOG_ERROR(Log(), "fail to insert into verifier db ({})", st.error());
      return;
    }
  } else {
    const bool pwDirty = old->SrpSalt != newCtx.SrpSalt || old->SrpVerifier != newCtx.SrpVerifier;
    if (pwDirty) LOG_INFO(Log(), "{} password changed", newCtx.Username);
    if (auto st = insertToRandomDb(newCtx, pwDirty); !st) {
      LOG_ERROR(Log(), "fail to insert into random db ({})", st.error());
      return;
    }
    if (auto st = insertToVerifierDb(newCtx); !st) {
      LOG_ERROR(Log(), "fail to insert into verifier db ({})", st.error());
      return;
    }
    bool doLogout = pwDirty;
    LOG_INFO(Log(), "Check need logout for {}", old->Username);
    if (!user::SameUsername(old->Username, newCtx.Username)) {
      LOG_INFO(Log(), "User rename from {} to {}", old->Username, newCtx.Username);
      if (classify(user::LogoutWithoutCheck(old->Username), &why) == LogoutResult::Failed) {
        LOG_ERROR(Log(), "Failed to logout user {} ({})", old->Username, why);
        return;
      }
      if (auto st = user::ForceRename(old->Username, newCtx.Username, "%s-%d", 999); !st) {
        LOG_ERROR(Log(), "Failed to rename user '{}' to '{}' ({})", old->Username, newCtx.Username,
                  st.error());
        return;
      }
      activity::AddUserRenamed(old->Username, newCtx.Username);
    }
    if (newCtx.UserStatus != "Active") {
      LOG_INFO(Log(), "{} status not active", newCtx.Username);
      doLogout = true;
    }
    if (doLogout) {
      switch (classify(user::Logout(newCtx.Username), &why)) {
        case LogoutResult::Failed:
          LOG_ERROR(Log(), "Failed to logout user {} ({})", newCtx.Username, why);
          return;
        case LogoutResult::SignedOut:
          activity::AddUserSignedOut(old->Username);
          break;
        case LogoutResult::NotSignedIn:
          break;
      }
    }
  }

  auto present = user::IsExists(newCtx.Username);
  if (!present || !*present) return;  // only the stores hold this user
  auto current = user::GetPrivilege(newCtx.Username);
  if (!current) {
    LOG_ERROR(Log(), "Failed to GetPrivilege for '{}' ({})", newCtx.Username, current.error());
    return;
  }
  if (isPrivilegeLowering(*current, newCtx.Privilege)) {
    LOG_INFO(Log(), "{} privilege lower {} => {}", newCtx.Username, *current, newCtx.Privilege);
    if (classify(user::Logout(newCtx.Username), &why) == LogoutResult::Failed) {
      LOG_ERROR(Log(), "Failed to logout user {} ({})", newCtx.Username, why);
      return;
    }
  }
  auto rawEnabled = user::GetEnabled(newCtx.Username);
  auto rawPrivilege = user::GetPrivilege(newCtx.Username);
  if (!rawEnabled || !rawPrivilege) return;
  if (auto st = user::Modify(newCtx); !st) {
    LOG_ERROR(Log(), "Update account (Modify) failed {}, {}", newCtx.Username, st.error());
    return;
  }
  if (*rawEnabled != newCtx.IsEnabled()) {
    if (*rawEnabled) {
      activity::AddUserDisabled(newCtx.Username);
    } else {
      activity::AddUserEnabled(newCtx.Username);
    }
  }
  if (*rawPrivilege != newCtx.Privilege) {
    activity::AddUserPrivilegeChanged(newCtx.Username, *rawPrivilege, newCtx.Privilege);
  }
}

core::Status queueUsers(websocket::ConversationEngine& conv, std::vector<protocol::GetSingleUser> users,
                        std::string_view idType) {
  protocol::GetUsers q{std::move(users), std::string(idType)};
  auto st = conv.BufferResponse(protocol::kChannelUser, q);
  if (!st) LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
  return st;
}

}  // namespace

void User::Handle(const core::json::Json& msgData) {
  size_t withoutID = 0;
  auto infos = protocol::DecodeUserInfos(msgData, &withoutID);
  if (!infos) {
    LOG_ERROR(Log(), "fail to parse user ({})", infos.error());
    return;
  }
  // One line for all of them: a line each would push the log history out.
  if (withoutID > 0) LOG_ERROR(Log(), "skipped {} user records without an id", withoutID);
  // Waiting sign-ins, completed once the stores hold the answer, in reverse
  // order of registration.
  struct Completion {
    UserCtx ctx;
    bool forbidden;
  };
  std::vector<Completion> completions;
  completions.reserve(infos->Users.size() + infos->NotFound.size() + infos->Forbidden.size());
  {
    // One transaction per store for the whole answer; each record's writes
    // are a savepoint of their own.
    db::UserBatch batch;
    auto stored = db::VerifierDb().ListUsers();
    if (!stored) {
      LOG_ERROR(Log(), "fail to ListUsers ({})", stored.error());
      return;
    }
    const bool byName = infos->IDType == protocol::kIDTypeUsername;
    const bool byID = infos->IDType == protocol::kIDTypeID;
    for (const auto* list : {&infos->NotFound, &infos->Forbidden}) {
      for (const auto& id : *list) {
        std::string username = byName ? id : std::string();
        const UserCtx* matched = nullptr;
        for (const auto& rec : *stored) {
          if ((byID && rec.UserID == id) || (byName && user::SameUsername(rec.Username, id))) {
            matched = &rec;
            break;
          }
        }
        if (matched) username = matched->Username;
        if (!username.empty()) {
          UserCtx c;
          c.Username = username;
          completions.push_back({std::move(c), true});
        }
        if (!matched || isReserved(username)) continue;
        refuseUser(username, *matched);
      }
    }
    // While the batch holds the store, nobody else writes it: a user it
    // did not hold when the answer began, and that this answer has not
    // written, needs no look-up (most of a first synchronisation). The
    // views point into `stored` and `completions`, which the reserve above
    // keeps in place.
    std::unordered_set<std::string_view> mayHold;
    mayHold.reserve(stored->size() + infos->Users.size());
    for (const auto& rec : *stored) mayHold.insert(rec.UserID);
    for (auto& info : infos->Users) {
      const UserCtx& rec = completions.emplace_back(Completion{prepareCtxFromUserInfo(std::move(info)), false}).ctx;
      applyUser(rec, !batch.HoldsVerifierDb() || mayHold.contains(rec.UserID));
      mayHold.insert(rec.UserID);
    }
    // A commit that fails loses this answer's store writes; the next
    // synchronisation asks again.
    (void)batch.Commit();
  }
  for (auto it = completions.rbegin(); it != completions.rend(); ++it)
    login_manager::LoginManager().Done(it->ctx, it->forbidden);
}

core::Status SyncUser(websocket::ConversationEngine& conv, bool locally) {
  LOG_INFO(Log(), "Sync locally = {}", locally);
  auto raw = user::List();
  if (!raw) {
    LOG_ERROR(Log(), "Failed to List local usernames, {}", raw.error());
    return core::Fail(raw.error());
  }
  std::vector<std::string> localUsernames;
  for (auto& name : *raw)
    if (!isReserved(name)) localUsernames.push_back(std::move(name));
  {
    std::lock_guard lk(lastLocalUsernamesMu);
    if (locally) {
      for (const auto& name : localUsernames) {
        if (!exists(name, lastLocalUsernames)) {
          LOG_INFO(Log(), "user '{}' is a new user, sync remotely", name);
          locally = false;
          break;
        }
      }
    }
    lastLocalUsernames = localUsernames;
  }

  auto dbUsers = db::VerifierDb().ListUsers();
  if (!dbUsers) {
    LOG_ERROR(Log(), "Failed to List db users, {}", dbUsers.error());
    return core::Fail(dbUsers.error());
  }
  for (const auto& rec : *dbUsers) {
    if (exists(rec.Username, localUsernames)) continue;
    LOG_DEBUG(Log(), "Remove account {} from db", rec.Username);
    if (auto st = db::VerifierDb().Delete(std::span(&rec, 1)); !st) {
      LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", rec.UserID, st.error());
      return st;
    }
    db::RandomDbUserCtx row;
    row.UserID = rec.UserID;
    if (auto st = db::RandomDb().DeleteUser(row); !st) {
      LOG_ERROR(Log(), "RandomDb Delete failed {} {}", rec.UserID, st.error());
      return st;
    }
  }
  dbUsers = db::VerifierDb().ListUsers();
  if (!dbUsers) {
    LOG_ERROR(Log(), "Failed to List db users, {}", dbUsers.error());
    return core::Fail(dbUsers.error());
  }

  if (locally) {
    core::Status last;
    for (const auto& rec : *dbUsers) {
      last = user::Modify(rec);
      if (!last) LOG_ERROR(Log(), "Modify user {} failed {}", rec.Username, last.error());
    }
    return last;
  }

  std::vector<std::string> storedNames;
  if (!dbUsers->empty()) {
    std::vector<protocol::GetSingleUser> byID;
    for (const auto& rec : *dbUsers) {
      byID.push_back({rec.UserID, rec.Version});
      storedNames.push_back(rec.Username);
    }
    if (auto st = queueUsers(conv, std::move(byID), protocol::kIDTypeID); !st) return st;
  }
  std::vector<protocol::GetSingleUser> byName;
  for (const auto& name : localUsernames)
    if (!exists(name, storedNames)) byName.push_back({name, 0});
  if (!byName.empty()) {
    if (auto st = queueUsers(conv, std::move(byName), protocol::kIDTypeUsername); !st) return st;
  }
  return core::Ok();
}

}  // namespace handler
