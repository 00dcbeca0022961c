#pragma once
// The administrator's subcommands of plenx-status: join and leave. Without
// a subcommand the tool shows the status as before.
#include <string>

#include <CLI/CLI.hpp>

#include "core/error.h"
#include "core/json.h"

namespace plenxctl {

struct JoinOptions {
  std::string tenant;
  std::string domain;
  std::string caFile;  // trusted besides the system's roots; stored as the `cafile` setting
  int waitSeconds = 90;
  bool force = false;
  bool noStart = false;
};

struct Commands {
  CLI::App* join = nullptr;
  CLI::App* leave = nullptr;
  CLI::App* user = nullptr;
  CLI::App* sync = nullptr;
  JoinOptions joinOpts;
  std::string userName;
};

void AddCommands(CLI::App& app, Commands& cmds);

// The options' own checks, before anything touches the machine.
core::Status CheckJoinOptions(const JoinOptions& o);

// What the directory administrator (or this one) does next, for the device
// status join ended on; `registration` is the record's path.
std::string NextStep(const std::string& deviceStatus, const std::string& registration);

// Runs the chosen subcommand and returns the exit code; -1 when none was chosen.
int RunChosen(const Commands& cmds);

// The agent's answer to "user_info" as the lines user NAME prints.
std::string FormatUser(const core::json::Json& data);

int RunJoin(const JoinOptions& o);
int RunLeave();
int RunUser(const std::string& name);
int RunSync();

}  // namespace plenxctl
