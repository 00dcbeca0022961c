#pragma once
// Runs a program with an argument vector (never a shell), a fixed minimal
// environment, optional standard input and standard output and error
// captured together.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace user::platform {

struct CommandResult {
  int status = 0;      // exit status, or 128 + signal number
  std::string output;  // stdout and stderr, at most 64 KiB, trailing blanks cut
};

// `program` is a bare name looked up in the system binary folders, or a path.
core::Result<CommandResult> runCommand(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view input = {});

// Runs a tool that changes the account files (useradd, usermod, userdel,
// chpasswd). The tools lock the files and fail at once when the lock is
// held, so the agent runs them one at a time, and when another program
// holds the lock the run is repeated for up to kAccountLockRetry.
core::Result<CommandResult> runAccountTool(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view input = {});
// $PLENX_ACCOUNT_TOOLS (tests only) names a folder whose executables stand
// in for the tools of the same name.
inline constexpr std::chrono::milliseconds kAccountLockRetry{3000};
// runAccountTool's retries for the program at hand; the caller holds the
// account files' turn.
core::Result<CommandResult> runAccountToolAt(std::string_view program, const std::vector<std::string>& args,
                                             std::string_view input);

// "<status>" or "<status> (<output>)" for error texts.
std::string describe(const CommandResult& r);

}  // namespace user::platform
