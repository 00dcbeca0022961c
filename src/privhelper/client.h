#pragma once
// The agent's side of the account helper: the account interface every
// module uses, forwarded over the helper's connections, plus the two
// requests outside it (the root-only hardware facts, starting a checked
// installer). The helper re-checks everything; what it refuses comes back
// as an error carrying ErrorRefused, and the account errors callers test
// (ErrorRenameUserToExisting, ErrorAlreadyLogout) keep their identity.
//
// Each call takes one free connection for its request and answer, so up to
// as many calls as connections run at once; more wait for one. A
// connection whose framing broke (the helper gone, a time-out) is closed
// and its calls fail with ErrorHelperGone. Any thread.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "privhelper/state_cache.h"
#include "privhelper/wire.h"
#include "user/user.h"

namespace privhelper {

// "the account helper is not reachable"
const core::Error& ErrorHelperGone();

class Client final : public user::UserInterface {
 public:
  // Takes the connected descriptors.
  explicit Client(std::vector<int> fds);
  // Opens up to `connections` connections with `dial` as calls need them,
  // and a new one in place of each that broke: a helper of its own unit
  // that restarted is reached again by the next call.
  using Dialer = std::function<core::Result<int>()>;
  Client(Dialer dial, size_t connections);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Status CleanupUserSetting(const std::string& username) override;
  // Never asked of the helper: the agent creates and removes no account.
  core::Status Create(const user::UserCtx& user, const std::string& password) override;
  core::Status Remove(const user::UserCtx& user) override;
  core::Status ForceRename(const std::string& from, const std::string& to, const std::string& pattern,
                           int maxConflicts) override;
  core::Result<std::string> GetDisplayName(const std::string& username) override;
  core::Result<bool> GetEnabled(const std::string& username) override;
  core::Result<std::string> GetPrivilege(const std::string& username) override;
  core::Result<bool> IsExists(const std::string& username) override;
  core::Result<bool> IsUserInAdminGroup(const std::string& username) override;
  core::Result<bool> IsNameTaken(const std::string& name) override;
  core::Result<std::vector<std::string>> List() override;
  core::Status Logout(const std::string& username) override;
  core::Status LogoutWithoutCheck(const std::string& username) override;
  core::Status Modify(const user::UserCtx& user) override;
  core::Status Rename(const std::string& from, const std::string& to) override;
  core::Status SetDisplayName(const std::string& username, const std::string& fullname) override;
  core::Status SetEnabled(const std::string& username, bool enabled) override;
  core::Status SetPrivilege(const std::string& username, const std::string& privilege) override;

  core::Result<AccountState> State(const std::string& username);
  core::Result<std::vector<HardwareFact>> ReadHardwareFacts(const std::string& disk);
  core::Status StartInstaller(const std::string& path, const std::string& signature);

 private:
  // The answer body to `request`, or a transport error.
  core::Result<Bytes> call(const Request& request);
  // A change's answer. What it changed shows in the account files' stamp,
  // so the kept states need no forgetting.
  core::Status change(const Request& request);

  StateCache states_;

  std::mutex mu_;
  std::condition_variable cv_;
  Dialer dial_;
  size_t most_ = 0;
  std::vector<int> free_;  // guarded by mu_
  size_t open_ = 0;        // guarded by mu_: connections not yet closed (or being dialled)
};

// The helper process started for this agent: `connections` socketpairs, the
// helper's ends at descriptors 3, 4, ...; the helper takes frames only from
// `agentUid` and this process. Returns the agent's ends.
struct Spawned {
  pid_t pid = -1;
  std::vector<int> fds;
};
core::Result<Spawned> Spawn(const std::string& program, uid_t agentUid, int connections);

// A connection to the helper's listening socket at `path` (the helper of
// its own unit), its credentials passed with every segment.
core::Result<int> Connect(const std::string& path);

}  // namespace privhelper
