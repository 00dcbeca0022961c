#pragma once
// Module-private parts of the directory synchronisation: the lock of the
// account side, the queue of account changes and the store rows of a record.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "user/context/context.h"

namespace handler::usersync {

using user::context::UserCtx;

// Held by User::Handle while it reads and writes the stores, by SyncUser for
// its whole run and by the account worker for each record it applies, so
// nobody works from accounts or stored rows read before another's writes.
std::mutex& AccountSideMutex();

// Takes AccountSideMutex() ahead of the account worker's next record. The
// worker is woken when the lock is given back, and only when work is queued
// or it waits for the lock.
class AccountSideLock {
 public:
  AccountSideLock();
  ~AccountSideLock();
  AccountSideLock(const AccountSideLock&) = delete;
  AccountSideLock& operator=(const AccountSideLock&) = delete;
  // Gives the lock back now and wakes the worker only at destruction, so
  // that what runs between (a waiting sign-in's answer) goes first.
  void Unlock();

 private:
  std::unique_lock<std::mutex> lock_;
  bool wakeWorker_ = false;
};

// One record's account work, queued once its store rows are committed. The
// stored rows name the account as it is until a rename lands.
struct AccountChange {
  UserCtx record;                            // as the directory sent it
  std::optional<UserCtx> before;             // stored before; none: a new user
  std::optional<db::RandomDbUserCtx> beforeRow;
  bool pwDirty = false;
  // Records merged into this one that signed the user out, by the name each
  // found stored: every such record counts, however fast they came.
  std::vector<std::string> earlierSignOuts;
};

// The record signs its user out: a new password or a status not "Active".
bool SignsOut(const AccountChange& c);

// Caller holds an AccountSideLock, which wakes the worker when it is given
// back. A change queued for the same user and not yet applied is replaced; the rows from before the older one are kept, so
// that a failure still restores what was stored before either.
void Enqueue(AccountChange change);

// Caller holds AccountSideMutex(). The user's stored name had no local
// account at the last synchronisation; the next record of the user tells
// whether the account was renamed or is gone.
void MarkVanished(const std::string& userID);
bool TakeVanished(const std::string& userID);

// Caller holds AccountSideMutex(). Reports a record refused for `reason`:
// an error log line always, the error event once per user, name and reason.
void Refuse(const UserCtx& record, const std::string& reason);

// The record's rows in both stores (the random-key row keeps its sign-in
// time and, unless `pwDirty`, its PwDirty flag).
core::Status WriteRows(const UserCtx& record, bool pwDirty);
// Removes the user's rows from both stores.
core::Status DropRows(const std::string& userID);

}  // namespace handler::usersync
