#pragma once
// The root side: answers wire.h's requests on one connection, and enforces
// the trust rules itself whatever the agent asks:
// - only ordinary accounts (UID_MIN..UID_MAX of the accounts root's
//   etc/login.defs), never uid 0, never the service account, are read in
//   full, changed or signed out; any other name reads as missing;
// - a request's names are short and free of separators and controls; a
//   rename's target is an acceptable directory name that no account holds
//   (letter case ignored), else ErrorRenameUserToExisting;
// - an installer runs only on a copy the helper made itself of a package in
//   the agent's installers folder, signed by the publisher's key when one is
//   installed, naming this agent's package for this machine, never older
//   than the installed version;
// - every frame must come from the agent's uid (and pid) (SO_PASSCRED), the
//   connection's creator too (SO_PEERCRED).
// Refusals carry ErrorRefused. The account work itself is the platform's,
// reached through the UserInterface given, with the exact name checked.
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/account_name.h"
#include "core/error.h"
#include "privhelper/wire.h"
#include "user/user.h"

namespace privhelper {

// The agent's account, as a C string for the system calls that name it.
inline constexpr const char* kServiceAccount = core::kServiceAccount.data();

// The service account of the running system, by its own /etc/passwd (never
// a test prefix or a directory service); none when it has none.
struct ServiceIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<ServiceIds> LookupServiceAccount();

struct ServerOptions {
  uid_t agentUid = 0;
  std::optional<pid_t> agentPid;
  // Connections accepted on a listening socket rather than socketpairs
  // made by the agent: the connector (SO_PEERCRED) must be the agent's uid
  // itself, and every frame must come from the connecting process.
  bool accepted = false;
  // The accounts root ($PLENX_ACCOUNTS_ROOT, default "/") and the host root
  // of the hardware facts ($PLENX_HOST_ROOT).
  std::string accountsRoot = "/";
  std::string hostRoot = "/";
  // The agent's installers folder (packages are taken only from there) and
  // the helper's own root-only folder, where the checked copy and the
  // installer's result are kept.
  std::string installersFolder;
  std::string stagingFolder;
};

// The options as the environment gives them, for the agent `agentUid`.
core::Result<ServerOptions> OptionsFromEnvironment(uid_t agentUid, std::optional<pid_t> agentPid);

// One request's answer body. Any thread; `accounts` must be thread-safe.
Bytes Handle(const Request& request, const ServerOptions& options, user::UserInterface& accounts);

// Serves `fd` until the peer closes it or breaks the framing; a malformed
// or oversized request is answered with an error, then the connection is
// closed. Returns why it ended (ErrorPeerClosed on an orderly close).
core::Status Serve(int fd, const ServerOptions& options, user::UserInterface& accounts);

// Moves what the last installer run left in the staging folder into the
// data folder as `resultFile`, owned by the agent; called at the helper's start.
void HandOverInstallResult(const ServerOptions& options, const std::string& resultFile, uid_t uid, gid_t gid);
// Hands each later result over as soon as the installer's wrapper writes it;
// blocks, for a thread of its own, until the process ends.
void WatchInstallResults(const ServerOptions& options, const std::string& resultFile, uid_t uid, gid_t gid);

}  // namespace privhelper
