// The account worker: applies the account side of stored directory records,
// one record at a time, outside the store transaction of the answer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include "activity/activity.h"
#include "core/account_name.h"
#include "handler/handler_internal.h"
#include "handler/managed_accounts.h"
#include "handler/user.h"
#include "handler/user_internal.h"
#include "protocol/protocol.h"
#include "quit_manager/quit_manager.h"
#include "user/user.h"
#include "websocket/conversation.h"

namespace handler::usersync {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultFirstRetry{2000};
constexpr std::chrono::milliseconds kMaxRetry{60000};

struct Retry {
  Clock::time_point due;
  std::chrono::milliseconds delay;
  // The version to ask with when the rows already hold the record: the one
  // stored before it, so that the directory sends the record again.
  std::optional<int64_t> askVersion;
};

// Everything below is guarded by AccountSideMutex().
struct State {
  std::condition_variable_any wake;  // work queued, a retry moved or a reset
  std::condition_variable_any idle;  // the queue ran empty
  std::deque<AccountChange> queue;
  std::map<std::string, Retry> retries;  // by user ID
  std::set<std::string> vanished;
  std::set<std::tuple<std::string, std::string, std::string>> refused;  // id, name, reason: one event each
  std::set<std::tuple<std::string, std::string, std::string, int64_t>> refusedLogged;  // ... and version
  // A rename refused for a record is decided again only once the directory
  // changes the record (its version) or the name.
  std::map<std::string, std::pair<std::string, int64_t>> refusedRenames;  // by user ID: name, version
  // While a user's change is retried: the record version the user was
  // already signed out for, so a retry never signs the user out again.
  std::map<std::string, int64_t> signedOutAt;  // by user ID
  std::chrono::milliseconds firstRetry = kDefaultFirstRetry;
  bool applying = false;
  bool yielding = false;  // the worker waits for those wanting the lock
  std::atomic<int> wanting{0};  // threads waiting in AccountSideLock
};

State& state() {
  static State s;
  return s;
}

void workerLoop(std::stop_token stop);

// Started with the first queued change; stopped and joined at exit.
void ensureWorker() {
  static std::jthread worker(workerLoop);
}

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

void scheduleRetry(const std::string& userID, std::optional<int64_t> askVersion = std::nullopt) {
  State& s = state();
  auto [it, added] = s.retries.try_emplace(userID, Retry{Clock::now() + s.firstRetry, s.firstRetry, askVersion});
  if (!it->second.askVersion) it->second.askVersion = askVersion;
  if (!added) {
    it->second.delay = std::min(it->second.delay * 2, kMaxRetry);
    it->second.due = Clock::now() + it->second.delay;
  }
  LOG_INFO(Log(), "account change of user {} is tried again in {} ms", logger::Outside(userID),
           it->second.delay.count());
}

// The rows as they were before the change: the next record of the user
// compares against them and tries the change again.
void rollback(const AccountChange& c) {
  const std::string& id = c.record.UserID;
  if (!c.before) {
    if (auto st = DropRows(id); !st)
      LOG_ERROR(Log(), "rollback of user {} failed ({})", logger::Outside(id), logger::Outside(st.error()));
    return;
  }
  if (auto st = db::VerifierDb().Insert(std::span(&*c.before, 1)); !st) {
    LOG_ERROR(Log(), "rollback of user {} failed ({})", logger::Outside(id), logger::Outside(st.error()));
  } else {
    managed::Noted(id, c.before->Username);
  }
  if (c.beforeRow) {
    if (auto st = db::RandomDb().InsertUser(std::span(&*c.beforeRow, 1)); !st) {
      LOG_ERROR(Log(), "rollback of user {} failed ({})", logger::Outside(id), logger::Outside(st.error()));
    }
  }
}

// A name among `after` that `before` did not hold, other than `except`.
std::string newName(const std::vector<std::string>& before, const std::vector<std::string>& after,
                    const std::string& except) {
  std::set<std::string> old(before.begin(), before.end());
  for (const auto& n : after)
    if (!old.contains(n) && n != except) return n;
  return {};
}

// The managed account that held the new name was moved aside: its rows
// follow it, so that its next record still finds its own account.
void followMovedAside(const db::RandomDbUserCtx& holder, const std::string& movedTo) {
  if (movedTo.empty()) return;
  auto rec = db::VerifierDb().GetByUserID(holder.UserID);
  if (rec) {
    rec->Username = movedTo;
    // Not the directory's word on that user: its confirmation time stays.
    if (auto st = db::VerifierDb().Rewrite(std::span(&*rec, 1)); !st) {
      LOG_ERROR(Log(), "fail to insert into verifier db ({})", logger::Outside(st.error()));
    } else {
      managed::Noted(holder.UserID, movedTo);
    }
  }
  db::RandomDbUserCtx row = holder;
  row.Username = movedTo;
  if (auto st = db::RandomDb().InsertUser(std::span(&row, 1)); !st)
    LOG_ERROR(Log(), "Failed to InsertUser {}", logger::Outside(st.error()));
}

constexpr char kUnmanagedHolder[] = "the name belongs to a local account the directory does not manage";

// Why the account cannot take the name `to`; none when it can. A managed
// account holding the name is moved aside; any other holder, a system
// account included, keeps it: rules keyed by name (sudoers, sshd,
// access.conf) follow a name.
core::Result<std::optional<std::string>> renameBlocker(const std::string& to) {
  if (!user::IsAcceptableAccountName(to)) return std::optional<std::string>("not a valid local account name");
  auto held = user::IsExists(to);
  if (!held) return core::Fail(held.error());
  if (*held) {
    auto row = db::RandomDb().GetUser("", to);
    if (row) return std::optional<std::string>();
    if (!core::Is(row.error(), db::ErrorUserNotFound())) return core::Fail(row.error());
    return std::optional<std::string>(kUnmanagedHolder);
  }
  auto taken = user::IsNameTaken(to);
  if (!taken) return core::Fail(taken.error());
  if (*taken) return std::optional<std::string>(kUnmanagedHolder);
  return std::optional<std::string>();
}

// Whether the record's rename is to be tried: not when it was refused for
// this very record, nor when it cannot land (refused now, once).
core::Result<bool> renameWanted(const UserCtx& rec) {
  State& s = state();
  if (auto it = s.refusedRenames.find(rec.UserID);
      it != s.refusedRenames.end() && it->second == std::pair(rec.Username, rec.Version)) {
    LOG_DEBUG(Log(), "rename of user {} to {} stays refused until the directory changes the record",
              logger::Outside(rec.UserID),
              logger::Outside(rec.Username));
    return false;
  }
  auto why = renameBlocker(rec.Username);
  if (!why) return core::Fail(why.error());
  if (*why) {
    Refuse(rec, **why);
    s.refusedRenames[rec.UserID] = {rec.Username, rec.Version};
    return false;
  }
  s.refusedRenames.erase(rec.UserID);
  return true;
}

core::Status renameAccount(const AccountChange& c, const std::string& account, bool signOut) {
  const UserCtx& rec = c.record;
  core::Error why("");
  LOG_INFO(Log(), "User rename from {} to {}", logger::Outside(account), logger::Outside(rec.Username));
  auto held = user::IsExists(rec.Username);
  if (!held) return core::Fail(held.error());
  std::optional<db::RandomDbUserCtx> holder;
  std::vector<std::string> namesBefore;
  if (*held) {
    auto row = db::RandomDb().GetUser("", rec.Username);
    if (!row) return core::Fail(row.error());
    holder = *row;
    auto names = user::List();
    if (!names) return core::Fail(names.error());
    namesBefore = std::move(*names);
  }
  if (signOut) {
    if (classify(user::LogoutWithoutCheck(account), &why) == LogoutResult::Failed) {
      LOG_ERROR(Log(), "Failed to logout user {} ({})", logger::Outside(account), logger::Outside(why));
      return core::Fail(why);
    }
    state().signedOutAt[rec.UserID] = rec.Version;
  }
  if (auto st = user::ForceRename(account, rec.Username, "%s-%d", 999); !st) {
    LOG_ERROR(Log(), "Failed to rename user '{}' to '{}' ({})", logger::Outside(account),
              logger::Outside(rec.Username), logger::Outside(st.error()));
    return st;
  }
  if (holder) {
    auto names = user::List();
    if (names) {
      const std::string movedTo = newName(namesBefore, *names, rec.Username);
      followMovedAside(*holder, movedTo);
      if (!movedTo.empty()) quit_manager::NoteRenamed(rec.Username, movedTo);
    }
  }
  quit_manager::NoteRenamed(account, rec.Username);
  // The account holds the new name now: so do the rows.
  if (auto st = WriteRows(rec, false); !st)
    LOG_ERROR(Log(), "rows of user {} keep the old name ({})", logger::Outside(rec.UserID),
              logger::Outside(st.error()));
  activity::AddUserRenamed(c.before ? c.before->Username : account, rec.Username);
  return core::Ok();
}

// Sign-outs first, then enabled state and privilege, then the full name and
// last the name: a step that fails leaves no disabled user enabled and no
// demoted one privileged. Whether the rename can land is decided before
// anyone is signed out. `landed` turns true once the sign-outs the record asks for are done: what
// fails after that is applied again by the retry, so the rows may keep the
// record (the account is already what it says, or will be).
core::Status applyAccount(const AccountChange& c, const std::string& account, bool& landed) {
  const UserCtx& rec = c.record;
  State& s = state();
  core::Error why("");
  bool renaming = false;
  if (!core::SameAccountName(account, rec.Username)) {
    auto wanted = renameWanted(rec);
    if (!wanted) return core::Fail(wanted.error());
    renaming = *wanted;
  }
  // A change tried again for the same record signs nobody out again.
  const auto done = s.signedOutAt.find(rec.UserID);
  bool signedOut = s.retries.contains(rec.UserID) && done != s.signedOutAt.end() && done->second == rec.Version;
  const bool active = rec.UserStatus == "Active";
  if (c.before && !active) LOG_INFO(Log(), "{} status not active", logger::Outside(rec.Username));
  // One sign-out event per record that asked for it: the first at once, the
  // rest after the state events, as if each record had been applied alone.
  std::vector<std::string> signOuts = c.earlierSignOuts;
  if (SignsOut(c)) signOuts.push_back(c.before->Username);
  std::span<const std::string> laterSignOuts;
  auto current = user::GetPrivilege(account);
  if (!current) {
    LOG_ERROR(Log(), "Failed to GetPrivilege for '{}' ({})", logger::Outside(account),
              logger::Outside(current.error()));
    return core::Fail(current.error());
  }
  const bool lowering = isPrivilegeLowering(*current, rec.Privilege);
  if (lowering)
    LOG_INFO(Log(), "{} privilege lower {} => {}", logger::Outside(rec.Username), logger::Outside(*current),
             logger::Outside(rec.Privilege));
  if ((!signOuts.empty() || lowering) && signedOut) {
    LOG_INFO(Log(), "{} was signed out for this record already", logger::Outside(rec.Username));
  } else if (!signOuts.empty() || lowering) {
    switch (classify(user::Logout(account), &why)) {
      case LogoutResult::Failed:
        LOG_ERROR(Log(), "Failed to logout user {} ({})", logger::Outside(account), logger::Outside(why));
        return core::Fail(why);
      case LogoutResult::SignedOut:
        if (!signOuts.empty()) {
          activity::AddUserSignedOut(signOuts.front());
          laterSignOuts = std::span(signOuts).subspan(1);
        }
        break;
      case LogoutResult::NotSignedIn:
        break;
    }
    signedOut = true;
    s.signedOutAt[rec.UserID] = rec.Version;
  }
  landed = true;
  auto rawEnabled = user::GetEnabled(account);
  if (!rawEnabled) return core::Fail(rawEnabled.error());
  auto failed = [&](const core::Status& st) {
    LOG_ERROR(Log(), "Update account (Modify) failed {}, {}", logger::Outside(rec.Username),
              logger::Outside(st.error()));
    return st;
  };
  if (auto st = user::SetEnabled(account, rec.IsEnabled()); !st) return failed(st);
  if (*rawEnabled != rec.IsEnabled()) {
    quit_manager::NoteEnabled(account, *rawEnabled, rec.IsEnabled());
    if (*rawEnabled) {
      activity::AddUserDisabled(rec.Username);
    } else {
      activity::AddUserEnabled(rec.Username);
    }
  }
  if (auto st = user::SetPrivilege(account, rec.Privilege); !st) return failed(st);
  if (*current != rec.Privilege) {
    quit_manager::NotePrivilege(account, *current, rec.Privilege);
    activity::AddUserPrivilegeChanged(rec.Username, *current, rec.Privilege);
  }
  for (const auto& name : laterSignOuts) activity::AddUserSignedOut(name);
  if (auto st = user::SetDisplayName(account, rec.DisplayName); !st) return failed(st);
  if (renaming) return renameAccount(c, account, !signedOut);
  return core::Ok();
}

void apply(const AccountChange& c) {
  const std::string& id = c.record.UserID;
  // The rows name the account as it is now (a later answer may have moved
  // them, a refusal removed them).
  auto stored = db::VerifierDb().GetByUserID(id);
  if (!stored) {
    if (core::Is(stored.error(), db::ErrorUserNotFound())) return;
    LOG_ERROR(Log(), "Update account (GetByUsername) failed {}, {}", logger::Outside(c.record.Username),
              logger::Outside(stored.error()));
    scheduleRetry(id);
    return;
  }
  auto present = user::IsExists(stored->Username);
  if (!present) {
    LOG_ERROR(Log(), "user.IsExists {} {}", logger::Outside(id), logger::Outside(present.error()));
    scheduleRetry(id);
    return;
  }
  if (!*present) return;  // only the stores hold this user
  bool landed = false;
  if (auto st = applyAccount(c, stored->Username, landed); !st) {
    // Before the sign-outs the rows go back, so that the record still reads
    // as a change (a new password signs out); after them they stay and say
    // what the account is (not "Active" while it is locked).
    if (!landed) rollback(c);
    scheduleRetry(id, landed && c.before ? std::optional<int64_t>(c.before->Version) : std::nullopt);
    return;
  }
  state().retries.erase(id);
  state().signedOutAt.erase(id);
}

// Asks the directory again for users whose account change failed; their
// rows were rolled back, so the record comes back as a change.
void askAgain(const std::vector<std::string>& ids) {
  protocol::GetUsers q;
  q.IDType = std::string(protocol::kIDTypeID);
  for (const auto& id : ids) {
    auto stored = db::VerifierDb().GetByUserID(id);
    if (stored) {
      const auto& r = state().retries[id];
      q.Users.push_back({id, r.askVersion.value_or(stored->Version)});
    } else {
      state().retries.erase(id);
    }
  }
  if (q.Users.empty()) return;
  if (auto st = websocket::Conversation().BufferResponse(protocol::kChannelUser, q); !st)
    LOG_ERROR(Log(), "Failed to buffer response '{}'", logger::Outside(st.error()));
}

void workerLoop(std::stop_token stop) {
  State& s = state();
  std::unique_lock lk(AccountSideMutex());
  while (!stop.stop_requested()) {
    if (!s.queue.empty()) {
      AccountChange c = std::move(s.queue.front());
      s.queue.pop_front();
      s.applying = true;
      apply(c);
      managed::Publish();
      s.applying = false;
      if (s.queue.empty()) s.idle.notify_all();
      // An answer or a synchronisation waiting for the lock goes first: a
      // sign-in's answer waits for one account change at most.
      s.yielding = true;
      s.wake.wait(lk, stop, [&] { return s.wanting.load() == 0; });
      s.yielding = false;
      continue;
    }
    std::vector<std::string> due;
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto& [id, r] : s.retries) {
      if (r.due <= now) {
        due.push_back(id);
        // Asked again later, less often, unless the answer lands it.
        r.delay = std::min(r.delay * 2, kMaxRetry);
        r.due = now + r.delay;
      }
      next = std::min(next, r.due);
    }
    if (!due.empty()) {
      askAgain(due);
      continue;
    }
    if (next == Clock::time_point::max()) {
      s.wake.wait(lk, stop, [&] { return !s.queue.empty() || !s.retries.empty(); });
    } else {
      s.wake.wait_until(lk, stop, next, [&] { return !s.queue.empty(); });
    }
  }
}

}  // namespace

std::mutex& AccountSideMutex() {
  static std::mutex mu;
  return mu;
}

AccountSideLock::AccountSideLock() {
  ++state().wanting;
  lock_ = std::unique_lock(AccountSideMutex());
  --state().wanting;
}

void AccountSideLock::Unlock() {
  if (!lock_.owns_lock()) return;
  const State& s = state();
  wakeWorker_ = !s.queue.empty() || s.yielding;
  lock_.unlock();
}

AccountSideLock::~AccountSideLock() {
  Unlock();
  if (wakeWorker_) state().wake.notify_all();
}

void Enqueue(AccountChange change) {
  State& s = state();
  auto same = std::find_if(s.queue.begin(), s.queue.end(),
                           [&](const AccountChange& q) { return q.record.UserID == change.record.UserID; });
  if (same != s.queue.end()) {
    change.earlierSignOuts = std::move(same->earlierSignOuts);
    if (SignsOut(*same)) change.earlierSignOuts.push_back(same->before->Username);
    change.before = std::move(same->before);
    change.beforeRow = std::move(same->beforeRow);
    change.pwDirty = change.pwDirty || same->pwDirty;
    *same = std::move(change);
  } else {
    s.queue.push_back(std::move(change));
  }
  ensureWorker();
}

bool SignsOut(const AccountChange& c) { return c.before && (c.pwDirty || c.record.UserStatus != "Active"); }

void MarkVanished(const std::string& userID) { state().vanished.insert(userID); }

bool TakeVanished(const std::string& userID) { return state().vanished.erase(userID) > 0; }

void Refuse(const UserCtx& record, const std::string& reason) {
  // Once per directory change: the record comes back with every
  // synchronisation.
  if (state().refusedLogged.insert({record.UserID, record.Username, reason, record.Version}).second) {
    LOG_ERROR(Log(), "Refused the directory's record of user {} named '{}': {}", logger::Outside(record.UserID),
              logger::Outside(record.Username), logger::Outside(reason));
  } else {
    LOG_DEBUG(Log(), "Refused the directory's record of user {} again (unchanged)", logger::Outside(record.UserID));
  }
  if (state().refused.insert({record.UserID, record.Username, reason}).second)
    activity::AddUserChangeRefused(record.Username, reason);
}

core::Status WriteRows(const UserCtx& u, bool pwDirty) {
  db::RandomDbUserCtx row;
  if (!pwDirty) {
    auto stored = db::RandomDb().GetUser(u.UserID, "");
    if (stored) {
      row = *stored;
      pwDirty = stored->PwDirty;
    } else if (!core::Is(stored.error(), db::ErrorUserNotFound())) {
      LOG_ERROR(Log(), "Failed to GetUser {}", logger::Outside(stored.error()));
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
    LOG_ERROR(Log(), "fail to insert into random db ({})", logger::Outside(st.error()));
    return st;
  }
  if (auto st = db::VerifierDb().Insert(std::span(&u, 1)); !st) {
    LOG_ERROR(Log(), "fail to insert into verifier db ({})", logger::Outside(st.error()));
    return st;
  }
  managed::Noted(u.UserID, u.Username);
  return core::Ok();
}

core::Status DropRows(const std::string& userID) {
  UserCtx rec;
  rec.UserID = userID;
  if (auto st = db::VerifierDb().Delete(std::span(&rec, 1)); !st) {
    LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", logger::Outside(userID), logger::Outside(st.error()));
    return st;
  }
  db::RandomDbUserCtx row;
  row.UserID = userID;
  if (auto st = db::RandomDb().DeleteUser(row); !st) {
    LOG_ERROR(Log(), "RandomDb Delete failed {} {}", logger::Outside(userID), logger::Outside(st.error()));
    return st;
  }
  managed::Dropped(userID);
  return core::Ok();
}

}  // namespace handler::usersync

namespace handler {

void WaitForAccountChanges() {
  auto& s = usersync::state();
  std::unique_lock lk(usersync::AccountSideMutex());
  s.idle.wait(lk, [&] { return s.queue.empty() && !s.applying; });
}

void ResetAccountChangesForTest(std::chrono::milliseconds firstRetry) {
  auto& s = usersync::state();
  std::unique_lock lk(usersync::AccountSideMutex());
  s.idle.wait(lk, [&] { return s.queue.empty() && !s.applying; });
  s.retries.clear();
  s.vanished.clear();
  s.refused.clear();
  s.refusedLogged.clear();
  s.refusedRenames.clear();
  s.signedOutAt.clear();
  s.firstRetry = firstRetry;
  managed::ResetForTest();
  s.wake.notify_all();
}

}  // namespace handler
