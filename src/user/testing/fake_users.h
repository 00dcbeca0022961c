#pragma once
// An in-memory account table behind the account interface, for tests of the
// modules that change local accounts. Names match as SameUsername does
// (case folded). Any operation can be made to fail for one name.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/account_name.h"
#include "user/user.h"

namespace testing_users {

// A default-constructed Account is an enabled account without admin rights.
struct Account {
  bool enabled = true;
  bool admin = false;
};

class FakeUsers final : public user::UserInterface {
 public:
  // Accounts in listing order.
  void Add(const std::string& name, Account a) {
    std::lock_guard lock(mu_);
    // Add a name once: a second Add overwrites the map entry but appends the name again, so List
    // would return it twice.
    order_.push_back(name);
    accounts_[name] = a;
  }
  // `op` fails for `name` ("" for List).
  void FailOn(const std::string& op, const std::string& name) {
    std::lock_guard lock(mu_);
    failures_.insert({op, name});
  }
  void ClearFailures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  void SetState(const std::string& name, bool enabled) {
    std::lock_guard lock(mu_);
    // An unknown name is ignored, and nothing goes into the call log, so a test can change an
    // account here without the change looking like one made by the module under test.
    if (auto* a = find(name)) a->enabled = enabled;
  }
  std::optional<Account> Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto* a = find(name);
    // Returns a copy, because a pointer into the table may only be used while the lock is held.
    return a ? std::optional<Account>(*a) : std::nullopt;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Runs at the start of every List call (outside the lock).
  std::function<void()> onList;

  core::Status CleanupUserSetting(const std::string& username) override {
    return record("CleanupUserSetting " + username, "CleanupUserSetting", username);
  }
  core::Result<bool> GetEnabled(const std::string& username) override {
    std::lock_guard lock(mu_);
    if (failing("GetEnabled", username)) return core::Fail("GetEnabled failed on purpose");
    auto* a = find(username);
    if (!a) return core::Fail("user not found");
    return a->enabled;
  }
  core::Result<bool> IsExists(const std::string& username) override {
    std::lock_guard lock(mu_);
    if (failing("IsExists", username)) return core::Fail("IsExists failed on purpose");
    return find(username) != nullptr;
  }
  core::Result<bool> IsUserInAdminGroup(const std::string& username) override {
    std::lock_guard lock(mu_);
    if (failing("IsUserInAdminGroup", username)) return core::Fail("IsUserInAdminGroup failed on purpose");
    auto* a = find(username);
    if (!a) return core::Fail("user not found");
    return a->admin;
  }
  core::Result<std::vector<std::string>> List() override {
    if (onList) onList();
    std::lock_guard lock(mu_);
    if (failing("List", "")) return core::Fail("List failed on purpose");
    return order_;
  }
  core::Status SetEnabled(const std::string& username, bool enabled) override {
    std::lock_guard lock(mu_);
    calls_.push_back("SetEnabled " + username + (enabled ? " true" : " false"));
    if (failing("SetEnabled", username)) return core::Fail("SetEnabled failed on purpose");
    auto* a = find(username);
    if (!a) return core::Fail("user not found");
    a->enabled = enabled;
    return core::Ok();
  }

  // Not used by the modules under test.
  core::Status Create(const user::UserCtx&, const std::string&) override { return unsupported(); }
  core::Status ForceRename(const std::string&, const std::string&, const std::string&, int) override {
    return unsupported();
  }
  core::Result<std::string> GetDisplayName(const std::string&) override { return unsupported(); }
  core::Result<std::string> GetPrivilege(const std::string&) override { return unsupported(); }
  core::Status Logout(const std::string&) override { return unsupported(); }
  core::Status LogoutWithoutCheck(const std::string&) override { return unsupported(); }
  core::Status Modify(const user::UserCtx&) override { return unsupported(); }
  core::Status Remove(const user::UserCtx&) override { return unsupported(); }
  core::Status Rename(const std::string&, const std::string&) override { return unsupported(); }
  core::Status SetDisplayName(const std::string&, const std::string&) override { return unsupported(); }
  core::Status SetPrivilege(const std::string&, const std::string&) override { return unsupported(); }

 private:
  static std::unexpected<core::Error> unsupported() { return core::Fail("not supported by the fake"); }
  Account* find(const std::string& name) {
    if (auto it = accounts_.find(name); it != accounts_.end()) return &it->second;
    for (auto& [n, a] : accounts_)
      if (core::SameAccountName(n, name)) return &a;
    return nullptr;
  }
  bool failing(const std::string& op, const std::string& name) const {
    return failures_.count({op, name}) > 0;
  }
  core::Status record(std::string call, const std::string& op, const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (failing(op, name)) return core::Fail(op + " failed on purpose");
    return core::Ok();
  }

  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Account> accounts_;
  std::set<std::pair<std::string, std::string>> failures_;
  std::vector<std::string> calls_;
};

// Binds a fake as the process-wide account interface for one scope.
class ScopedUsers {
 public:
  // The pointer is not owned; declare the fake before this object so that it is destroyed after
  // the unbinding.
  explicit ScopedUsers(user::UserInterface* ui) { user::SetInstance(ui); }
  // Unbinds instead of restoring an earlier binding, so these scopes must not be nested.
  ~ScopedUsers() { user::SetInstance(nullptr); }
  ScopedUsers(const ScopedUsers&) = delete;
  ScopedUsers& operator=(const ScopedUsers&) = delete;
};

}  // namespace testing_users
