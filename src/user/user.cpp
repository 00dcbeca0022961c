#include "user/user.h"

#include <atomic>

#include "core/account_name.h"
#include "logger/logger.h"

namespace user {

PLENX_COMPONENT_LOGGER(Log, "lib_user")

const core::Error& ErrorRenameUserToExisting() {
  // One object for the whole process, built on first use. Callers recognise it with core::Is,
  // which does not accept another error that merely has the same text.
  static const core::Error err("user already exists while rename");
  return err;
}

const core::Error& ErrorAlreadyLogout() {
  static const core::Error err("user is already logged-out");
  return err;
}

const core::Error& ErrorNoInstance() {
  static const core::Error err("no account implementation is bound");
  return err;
}

namespace {

class Unbound final : public UserInterface {
 public:
  core::Status CleanupUserSetting(const std::string&) override { return fail(); }
  core::Status Create(const UserCtx&, const std::string&) override { return fail(); }
  core::Status ForceRename(const std::string&, const std::string&, const std::string&, int) override {
    return fail();
  }
  core::Result<std::string> GetDisplayName(const std::string&) override { return fail(); }
  core::Result<bool> GetEnabled(const std::string&) override { return fail(); }
  core::Result<std::string> GetPrivilege(const std::string&) override { return fail(); }
  core::Result<bool> IsExists(const std::string&) override { return fail(); }
  core::Result<bool> IsUserInAdminGroup(const std::string&) override { return fail(); }
  core::Result<bool> IsNameTaken(const std::string&) override { return fail(); }
  core::Result<std::vector<std::string>> List() override { return fail(); }
  core::Status Logout(const std::string&) override { return fail(); }
  core::Status LogoutWithoutCheck(const std::string&) override { return fail(); }
  core::Status Modify(const UserCtx&) override { return fail(); }
  core::Status Remove(const UserCtx&) override { return fail(); }
  core::Status Rename(const std::string&, const std::string&) override { return fail(); }
  core::Status SetDisplayName(const std::string&, const std::string&) override { return fail(); }
  core::Status SetEnabled(const std::string&, bool) override { return fail(); }
  core::Status SetPrivilege(const std::string&, const std::string&) override { return fail(); }

 private:
  static std::unexpected<core::Error> fail() { return core::Fail(ErrorNoInstance()); }
};

std::atomic<UserInterface*>& bound() {
  // A function-local static is ready even if another source file binds an implementation during
  // its own static initialisation.
  static std::atomic<UserInterface*> ptr{nullptr};
  return ptr;
}

}  // namespace

UserInterface& instance() {
  static Unbound unbound;
  // The acquire load pairs with the release store in SetInstance: a thread that sees the new
  // pointer also sees the object as it was fully built before binding.
  if (UserInterface* ui = bound().load(std::memory_order_acquire)) return *ui;
  return unbound;
}

void SetInstance(UserInterface* ui) { bound().store(ui, std::memory_order_release); }

core::Result<bool> IsExists(const std::string& username) { return instance().IsExists(username); }
core::Result<bool> GetEnabled(const std::string& username) { return instance().GetEnabled(username); }
core::Result<std::vector<std::string>> List() { return instance().List(); }
bool SameUsername(std::string_view a, std::string_view b) { return core::SameAccountName(a, b); }
core::Status CleanupUserSetting(const std::string& username) {
  return instance().CleanupUserSetting(username);
}
core::Result<bool> IsUserInAdminGroup(const std::string& username) {
  return instance().IsUserInAdminGroup(username);
}
core::Result<bool> IsNameTaken(const std::string& name) { return instance().IsNameTaken(name); }
core::Status SetEnabled(const std::string& username, bool enabled) {
  return instance().SetEnabled(username, enabled);
}
core::Status Modify(const UserCtx& user) { return instance().Modify(user); }
core::Status LogoutWithoutCheck(const std::string& username) {
  return instance().LogoutWithoutCheck(username);
}
core::Status ForceRename(const std::string& from, const std::string& to, const std::string& pattern,
                         int maxConflicts) {
  return instance().ForceRename(from, to, pattern, maxConflicts);
}
core::Status Logout(const std::string& username) { return instance().Logout(username); }
core::Result<std::string> GetPrivilege(const std::string& username) {
  return instance().GetPrivilege(username);
}

core::Status SetPrivilege(const std::string& username, const std::string& privilege) {
  return instance().SetPrivilege(username, privilege);
}
core::Status SetDisplayName(const std::string& username, const std::string& fullname) {
  return instance().SetDisplayName(username, fullname);
}

bool IsAcceptableAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // Explicit ASCII ranges do not depend on the locale, and they reject every byte of a multi-byte
  // UTF-8 character.
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The first byte has a stricter rule than the rest: "_svc-1" passes, while "-svc" and "1svc" are
  // refused here.
  if (!lower(name.front()) && name.front() != '_') return false;
  for (char c : name)
    if (!lower(c) && !digit(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace user
