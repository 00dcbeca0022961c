/*
 * Defines the subcommands of the command line, checks the join options, and words what the
 * administrator reads about a device status or a user. AddCommands must run before the command
 * line is parsed, because it fills the Commands struct that parsing writes into; RunChosen then
 * reads the same struct to pick the handler. CheckJoinOptions and the two text functions depend
 * only on their arguments, apart from the check that opens the CA file.
 */
#include <filesystem>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands.h"
#include "provision.h"
#include "utils/device_status.h"

namespace plenxctl {

// CLI11 keeps references to the fields bound here and writes them during parsing, so `cmds` must
// stay at the same address and outlive the parse.
void AddCommands(CLI::App& app, Commands& cmds) {
  auto& o = cmds.joinOpts;
  cmds.join = app.add_subcommand("join", "provision this device for a tenant, start the agent and wait for the cloud");
  cmds.join->add_option("--tenant", o.tenant, "tenant identifier")->required();
  cmds.join->add_option("--domain", o.domain, "cloud service HOST[:PORT]")->required();
  cmds.join->add_option("--ca-file", o.caFile,
                        "PEM file of the certificate authority that signed the cloud's certificate, "
                        "trusted besides the system's (stored as the data folder's cafile setting)");
  // The range check makes -1 or 99999 a parse error, so the join code never sees them. Without the
  // option the struct's own default of 90 stays, and the help text shows it.
  cmds.join->add_option("--wait", o.waitSeconds, "seconds to wait for the cloud's answer (0: do not wait)")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
  cmds.join->add_flag("--force", o.force, "join again over a device that is already provisioned");
  cmds.join->add_flag("--no-start", o.noStart, "provision and check only; the agent is started by other means");
  cmds.leave = app.add_subcommand("leave", "release this device from the directory and stop the agent");
  cmds.user = app.add_subcommand("user", "what the agent knows of a directory user, and whether they may sign in now");
  cmds.user->add_option("NAME", cmds.userName, "the user's name")->required();
  cmds.sync = app.add_subcommand("sync", "ask the running agent for a full synchronisation with the directory now");
}

// Tenant and domain go through the provisioning tool's own validation, so both tools accept the
// same values. The first failure is returned and later checks do not run.
core::Status CheckJoinOptions(const JoinOptions& o) {
  provision::Options p;
  p.tenant = o.tenant;
  p.domain = o.domain;
  // Join has no status option, so the validated options get the initial status.
  p.status = utils::kStatusInit;
  if (auto st = provision::Validate(p); !st) return st;
  if (!o.caFile.empty()) {
    // The agent reads the setting from its own working directory: only an absolute path is safe.
    if (!std::filesystem::path(o.caFile).is_absolute()) return core::Fail(core::Errorf("--ca-file '{}' is not an absolute path", o.caFile));
    // Opening the file tests that this process can read it; the content is not parsed here, so a
    // file that holds no certificate passes.
    if (!std::ifstream(o.caFile))
      return core::Fail(core::Errorf("--ca-file '{}' cannot be read", o.caFile));
  }
  return core::Ok();
}

// The tests run from known states to the fallback: approved kinds, staged, terminal, then
// everything else. An empty status and "init" both reach the last text, which is the only one that
// needs the record's path.
std::string NextStep(const std::string& s, const std::string& registration) {
  if (s == utils::kStatusApproved || s == utils::kStatusUpdated || s == utils::kStatusNonUpdated)
    return "The device is approved: directory users can sign in now. "
           "plenx-status shows the agent's state.";
  if (s == utils::kStatusStaged)
    return "The device is staged: the directory administrator approves it in the cloud directory; "
           "the agent picks the approval up on its own, no restart needed.";
  if (utils::IsTerminalStatus(s))
    return "The cloud directory no longer serves this device (" + s +
           "): the directory administrator registers it again, then run join with --force.";
  return "The cloud does not know this device yet: hand the registration record " + registration +
         " (it holds a device key; keep it private) to the directory administrator, who registers "
         "and approves the device; the agent retries on its own.";
}

namespace {

// Zero or less means the event never happened, which is also what number() yields for a missing
// field. 1767225600 gives "2026-01-01 00:00:00 UTC"; the machine's time zone plays no part.
std::string when(int64_t t) {
  if (t <= 0) return "never";
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<std::time_t>(t)));
}

// A missing key and a value of another type both give "", so an incomplete answer from the agent
// does not throw here.
std::string text(const core::json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t number(const core::json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// Copies only the fields named here, so anything else in the agent's answer stays off the
// terminal. The sign-in verdict is printed whether or not a record was found.
std::string FormatUser(const core::json::Json& d) {
  std::string out;
  // Labels are padded to 17 columns: "User:" takes 5 and is followed by 12 spaces, so the values
  // line up.
  const auto line = [&](const char* label, const std::string& value) { out += fmt::format("{:<17}{}\n", label, value); };
  line("User:", text(d, "name"));
  if (d.value("found", false)) {
    line("Directory ID:", text(d, "user_id"));
    line("Status:", text(d, "status").empty() ? "none" : text(d, "status"));
    line("Privilege:", text(d, "privilege").empty() ? "none" : text(d, "privilege"));
    const auto local = d.find("local_account");
    // Three outcomes: a missing or non-boolean flag is "unknown", true shows the account name, and
    // false says that the account does not exist. Absence must not be read as false, since the
    // agent may not have said.
    line("Local account:", local == d.end() || !local->is_boolean() ? "unknown"
                           : local->get<bool>()                     ? text(d, "username")
                                                                    : "none (" + text(d, "username") + " does not exist)");
    line("Confirmed:", when(number(d, "confirmed_at")) + " (the directory's last word on this record)");
    line("Last sign-in:", when(number(d, "last_login")));
  } else {
    line("Stored record:", "none");
  }
  line("May sign in:", fmt::format("{}, {}", d.value("may_sign_in", false) ? "yes" : "no", text(d, "why")));
  return out;
}

// The null checks let this run on a Commands that AddCommands never filled. The result -1 cannot
// be confused with the handlers' exit codes 0 and 1 seen for user and sync, and tells the caller
// to show the status instead.
int RunChosen(const Commands& cmds) {
  if (cmds.join && cmds.join->parsed()) return RunJoin(cmds.joinOpts);
  if (cmds.leave && cmds.leave->parsed()) return RunLeave();
  if (cmds.user && cmds.user->parsed()) return RunUser(cmds.userName);
  if (cmds.sync && cmds.sync->parsed()) return RunSync();
  return -1;
}

}  // namespace plenxctl
