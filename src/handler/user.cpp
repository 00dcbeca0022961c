// Directory synchronisation: applying "user" answers and the full comparison.
#include "handler/user.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "activity/activity.h"
#include "core/account_name.h"
#include "db/db.h"
#include "handler/handler_internal.h"
#include "handler/managed_accounts.h"
#include "handler/user_internal.h"
#include "login_manager/login_manager.h"
#include "protocol/protocol.h"
#include "quit_manager/quit_manager.h"
#include "protocol/user_answer.h"
#include "user/user.h"
#include "websocket/conversation.h"

namespace handler {

using user::context::UserCtx;
using namespace usersync;

namespace {

// Records from which an answer counts as large for its memory.
constexpr size_t kLargeAnswer = 1000;

std::mutex lastLocalUsernamesMu;
std::unordered_set<std::string> lastLocalUsernames;  // core::AccountNameKey of each; guarded by lastLocalUsernamesMu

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

// A user the directory refused: signed out and disabled first, then the rows
// go, so that a crash or a failed step leaves the rows for the next answer.
void refuseUser(const std::string& username, const std::string& userID) {
  LOG_INFO(Log(), "Remove account {} from db", logger::Outside(username));
  auto present = user::IsExists(username);
  if (!present) {
    LOG_ERROR(Log(), "user.IsExists {} {}", logger::Outside(userID), logger::Outside(present.error()));
    return;
  }
  if (*present) {
    if (auto st = user::Logout(username); st) {
      activity::AddUserSignedOut(username);
    } else if (!core::Is(st.error(), user::ErrorAlreadyLogout())) {
      LOG_ERROR(Log(), "user.Logout {} {}", logger::Outside(username), logger::Outside(st.error()));
      return;
    }
    auto enabled = user::GetEnabled(username);
    if (!enabled) {
      LOG_ERROR(Log(), "user.GetEnabled {} {}", logger::Outside(userID), logger::Outside(enabled.error()));
      return;
    }
    if (*enabled) {
      if (auto st = user::SetEnabled(username, false); !st) {
        LOG_ERROR(Log(), "user.SetEnabled {} {}", logger::Outside(username), logger::Outside(st.error()));
        return;
      }
      quit_manager::NoteEnabled(username, true, false);
      activity::AddUserDisabled(username);
    }
  }
  (void)DropRows(userID);
}

// The stored user an entry of "notFound" or "forbidden" names.
std::optional<UserCtx> storedFor(const std::string& id, bool byName) {
  std::string userID = id;
  if (byName) {
    auto row = db::RandomDb().GetUser("", id);
    if (!row) return std::nullopt;
    userID = row->UserID;
  }
  auto rec = db::VerifierDb().GetByUserID(userID);
  if (!rec) return std::nullopt;
  if (byName && !core::SameAccountName(rec->Username, id)) return std::nullopt;
  return *rec;
}

struct Plan {
  AccountChange change;
  // What the stores get when it differs from the record (a rename not yet
  // landed); a copy of every record would double a large answer.
  std::unique_ptr<UserCtx> renamedRow;
  bool queue = false;  // a local account follows the record
  const UserCtx& row() const { return renamedRow ? *renamedRow : change.record; }
};

// Decides what one record writes and whether its account follows; nullopt
// when the record changes nothing. Takes the record only into a plan.
std::optional<Plan> plan(UserCtx& rec) {
  auto old = db::VerifierDb().GetByUserID(rec.UserID);
  if (!old && !core::Is(old.error(), db::ErrorUserNotFound())) {
    LOG_ERROR(Log(), "Update account (GetByUsername) failed {}, {}", logger::Outside(rec.Username),
              logger::Outside(old.error()));
    return std::nullopt;
  }
  Plan p;
  if (!old) {
    auto here = user::IsExists(rec.Username);
    if (!here) {
      LOG_ERROR(Log(), "user.IsExists {} {}", logger::Outside(rec.UserID), logger::Outside(here.error()));
      return std::nullopt;
    }
    // A local account of the same name keeps its own spelling.
    if (!*here && !user::IsAcceptableAccountName(rec.Username)) {
      Refuse(rec, "not a valid local account name");
      return std::nullopt;
    }
    p.queue = *here;
    p.change.pwDirty = true;
  } else {
    p.change.before = *old;
    if (auto row = db::RandomDb().GetUser(rec.UserID, ""); row) p.change.beforeRow = *row;
    p.change.pwDirty = old->SrpSalt != rec.SrpSalt || old->SrpVerifier != rec.SrpVerifier;
    if (p.change.pwDirty) LOG_INFO(Log(), "{} password changed", logger::Outside(rec.Username));
    LOG_INFO(Log(), "Check need logout for {}", logger::Outside(old->Username));
    const bool sameName = core::SameAccountName(old->Username, rec.Username);
    if (!sameName && !user::IsAcceptableAccountName(rec.Username)) {
      Refuse(rec, "not a valid local account name");
      return std::nullopt;
    }
    auto oldHere = user::IsExists(old->Username);
    if (!oldHere) {
      LOG_ERROR(Log(), "user.IsExists {} {}", logger::Outside(rec.UserID), logger::Outside(oldHere.error()));
      return std::nullopt;
    }
    if (*oldHere) {
      p.queue = true;
    } else if (!sameName && user::IsExists(rec.Username).value_or(false)) {
      // The account already took the new name (a rename that landed just
      // before the agent stopped).
      LOG_INFO(Log(), "account of user {} already renamed from {} to {}", logger::Outside(rec.UserID),
               logger::Outside(old->Username), logger::Outside(rec.Username));
      p.queue = true;
      p.change.before->Username = rec.Username;
      if (p.change.beforeRow) p.change.beforeRow->Username = rec.Username;
    } else if (TakeVanished(rec.UserID)) {
      LOG_INFO(Log(), "Remove account {} from db", logger::Outside(old->Username));
      (void)DropRows(rec.UserID);
      return std::nullopt;
    }
    // Until the rename lands the rows keep the name the account has.
    if (*oldHere && !sameName) {
      p.renamedRow = std::make_unique<UserCtx>(rec);
      p.renamedRow->Username = old->Username;
    }
  }
  p.change.record = std::move(rec);
  return p;
}

core::Status queueUsers(websocket::ConversationEngine& conv, std::vector<protocol::GetSingleUser> users,
                        std::string_view idType) {
  protocol::GetUsers q{std::move(users), std::string(idType)};
  auto st = conv.BufferResponse(protocol::kChannelUser, q);
  if (!st) LOG_ERROR(Log(), "Failed to buffer response '{}'", logger::Outside(st.error()));
  return st;
}

}  // namespace

void User::Handle(const core::json::Json& msgData) { Take(core::json::Json(msgData)); }

// The answer passes through stages, each released once the next has what
// it needs: the tree, freed record by record as it is decoded; the decoded
// records, moved into the plans; the plans, which also serve the waiting
// sign-ins, so that no record is copied.
void User::Take(core::json::Json&& msgData) {
  size_t withoutID = 0;
  auto infos = protocol::DecodeUserInfos(std::move(msgData), &withoutID);
  if (!infos) {
    LOG_ERROR_LIMITED(ParseFailures(), "user", Log(), "fail to parse user ({})",
                      logger::Outside(infos.error()));
    return;
  }
  const size_t records = infos->Users.size();
  // One line for all of them: a line each would push the log history out.
  if (withoutID > 0) LOG_ERROR(Log(), "skipped {} user records without an id", withoutID);
  // Waiting sign-ins, completed once the stores hold the answer, in reverse
  // order of registration: a record of `plans`, or one kept here.
  struct Completion {
    size_t plan;
    std::unique_ptr<UserCtx> ctx;
    bool forbidden;
  };
  constexpr size_t kNoPlan = static_cast<size_t>(-1);
  std::vector<Completion> completions;
  std::vector<Plan> plans;
  {
    AccountSideLock lock;
    const bool byName = infos->IDType == protocol::kIDTypeUsername;
    const bool byID = infos->IDType == protocol::kIDTypeID;
    for (const auto* list : {&infos->NotFound, &infos->Forbidden}) {
      for (const auto& id : *list) {
        std::optional<UserCtx> matched;
        if (byName || byID) matched = storedFor(id, byName);
        const std::string username = matched ? matched->Username : byName ? id : std::string();
        if (!username.empty()) {
          auto c = std::make_unique<UserCtx>();
          c->Username = username;
          completions.push_back({kNoPlan, std::move(c), true});
        }
        if (!matched || core::IsReservedAccountName(username)) continue;
        refuseUser(username, matched->UserID);
      }
    }

    plans.reserve(infos->Users.size());
    std::unordered_set<std::string> seen;
    for (auto& info : infos->Users) {
      if (!seen.insert(info.UserID).second) {
        LOG_ERROR(Log(), "Refused a second record for user ID {} in one answer (named '{}')",
                  logger::Outside(info.UserID), logger::Outside(info.Username));
        continue;
      }
      UserCtx rec = prepareCtxFromUserInfo(std::move(info));
      if (core::IsReservedAccountName(rec.Username)) {
        completions.push_back({kNoPlan, std::make_unique<UserCtx>(std::move(rec)), false});
        continue;
      }
      if (auto p = plan(rec)) {
        plans.push_back(std::move(*p));
        completions.push_back({plans.size() - 1, nullptr, false});
      } else if (user::IsAcceptableAccountName(rec.Username)) {
        completions.push_back({kNoPlan, std::make_unique<UserCtx>(std::move(rec)), false});
      }
    }
    std::unordered_set<std::string>().swap(seen);
    std::vector<protocol::UserInfo>().swap(infos->Users);
    // The answer's rows in one short transaction per store; the account
    // changes come after the commit, one record at a time.
    db::UserBatch batch;
    std::vector<bool> written(plans.size(), false);
    for (size_t i = 0; i < plans.size(); ++i)
      written[i] = static_cast<bool>(WriteRows(plans[i].row(), plans[i].change.pwDirty));
    // A commit that fails loses this answer's store writes; the next
    // synchronisation asks again.
    if (batch.Commit()) {
      for (size_t i = 0; i < plans.size(); ++i)
        if (written[i] && plans[i].queue) Enqueue(plans[i].change);
    }
    managed::Publish();
    // The waiting sign-ins are answered before the account worker is woken
    // for the changes just queued: their records are stored by now.
    lock.Unlock();
    for (auto it = completions.rbegin(); it != completions.rend(); ++it)
      login_manager::LoginManager().Done(it->plan == kNoPlan ? *it->ctx : plans[it->plan].change.record,
                                         it->forbidden);
  }
  // The pages SQLite cached during a large answer sit among its freed
  // records; kept, they would keep most of the answer's memory resident.
  if (records >= kLargeAnswer) db::ReleaseCacheMemory();
}

core::Status SyncUser(websocket::ConversationEngine& conv, bool locally) {
  LOG_INFO(Log(), "Sync locally = {}", locally);
  AccountSideLock lock;
  auto raw = user::List();
  if (!raw) {
    LOG_ERROR(Log(), "Failed to List local usernames, {}", logger::Outside(raw.error()));
    return core::Fail(raw.error());
  }
  std::vector<std::string> localUsernames;
  std::unordered_set<std::string> localKeys;
  for (auto& name : *raw) {
    if (core::IsReservedAccountName(name)) continue;
    localKeys.insert(core::AccountNameKey(name));
    localUsernames.push_back(std::move(name));
  }
  {
    std::lock_guard lk(lastLocalUsernamesMu);
    if (locally) {
      for (const auto& name : localUsernames) {
        if (!lastLocalUsernames.contains(core::AccountNameKey(name))) {
          LOG_INFO(Log(), "user '{}' is a new user, sync remotely", logger::Outside(name));
          locally = false;
          break;
        }
      }
    }
    lastLocalUsernames = localKeys;
  }

  auto dbUsers = db::VerifierDb().ListUsers();
  if (!dbUsers) {
    LOG_ERROR(Log(), "Failed to List db users, {}", logger::Outside(dbUsers.error()));
    return core::Fail(dbUsers.error());
  }
  managed::Rebase(*dbUsers);
  managed::Publish();
  // A stored name without an account may be a rename that landed just
  // before a crash: the user's next record, asked by ID, tells.
  std::vector<bool> here(dbUsers->size());
  std::unordered_set<std::string> storedKeys;
  for (size_t i = 0; i < dbUsers->size(); ++i) {
    const auto& rec = (*dbUsers)[i];
    storedKeys.insert(core::AccountNameKey(rec.Username));
    here[i] = localKeys.contains(core::AccountNameKey(rec.Username));
    if (!here[i]) {
      LOG_DEBUG(Log(), "stored user {} has no local account {}", logger::Outside(rec.UserID),
                logger::Outside(rec.Username));
      MarkVanished(rec.UserID);
    }
  }

  if (locally) {
    core::Status last;
    for (size_t i = 0; i < dbUsers->size(); ++i) {
      if (!here[i]) continue;
      const auto& rec = (*dbUsers)[i];
      last = user::Modify(rec);
      if (!last)
        LOG_ERROR(Log(), "Modify user {} failed {}", logger::Outside(rec.Username),
                  logger::Outside(last.error()));
    }
    return last;
  }

  if (!dbUsers->empty()) {
    std::vector<protocol::GetSingleUser> byID;
    byID.reserve(dbUsers->size());
    for (const auto& rec : *dbUsers) byID.push_back({rec.UserID, rec.Version});
    if (auto st = queueUsers(conv, std::move(byID), protocol::kIDTypeID); !st) return st;
  }
  std::vector<protocol::GetSingleUser> byName;
  for (const auto& name : localUsernames)
    if (!storedKeys.contains(core::AccountNameKey(name))) byName.push_back({name, 0});
  if (!byName.empty()) {
    if (auto st = queueUsers(conv, std::move(byName), protocol::kIDTypeUsername); !st) return st;
  }
  return core::Ok();
}

}  // namespace handler
