#pragma once
// Running the agent as two processes (Linux): this one, which parses what
// comes from outside and gives up root, and the account helper, which
// stays root and does only the typed account work (privhelper/server.h).
#include <sys/types.h>

#include <memory>
#include <optional>

#include "core/error.h"
#include "privhelper/client.h"

namespace agent {

// What StartSplit left running; kept for the life of the process.
struct Split {
  std::unique_ptr<privhelper::Client> client;
  pid_t helper = -1;
  bool dropped = false;  // the agent now runs as the service account
};

// When this process runs as root and $PLENX_PRIVSEP is not "0", and the
// helper program is there ($PLENX_ACCOUNT_HELPER, else beside this
// program, else the installed one): starts the helper, points the account
// interface, the root-only hardware facts and the installer at it, binds
// the sign-in socket, then, when the service account exists, takes the
// data folder for it and becomes it, keeping CAP_IPC_LOCK alone. None when
// the agent stays one process; with $PLENX_PRIVSEP=1 that is an error.
core::Result<std::optional<Split>> StartSplit();

}  // namespace agent
