#include <fstream>

#include "commands.h"
#include "provision.h"
#include "utils/device_status.h"

namespace plenxctl {

void AddCommands(CLI::App& app, Commands& cmds) {
  auto& o = cmds.joinOpts;
  cmds.join = app.add_subcommand("join", "provision this device for a tenant, start the agent and wait for the cloud");
  cmds.join->add_option("--tenant", o.tenant, "tenant identifier")->required();
  cmds.join->add_option("--domain", o.domain, "cloud service HOST[:PORT]")->required();
  cmds.join->add_option("--ca-file", o.caFile,
                        "PEM file of the certificate authority that signed the cloud's certificate, "
                        "trusted besides the system's (stored as the data folder's cafile setting)");
  cmds.join->add_option("--wait", o.waitSeconds, "seconds to wait for the cloud's answer (0: do not wait)")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
  cmds.join->add_flag("--force", o.force, "join again over a device that is already provisioned");
  cmds.join->add_flag("--no-start", o.noStart, "provision and check only; the agent is started by other means");
  cmds.leave = app.add_subcommand("leave", "release this device from the directory and stop the agent");
}

core::Status CheckJoinOptions(const JoinOptions& o) {
  provision::Options p;
  p.tenant = o.tenant;
  p.domain = o.domain;
  p.status = utils::kStatusInit;
  if (auto st = provision::Validate(p); !st) return st;
  if (!o.caFile.empty()) {
    // The agent reads the setting from its own working directory: only an absolute path is safe.
    if (o.caFile.front() != '/') return core::Fail(core::Errorf("--ca-file '{}' is not an absolute path", o.caFile));
    if (!std::ifstream(o.caFile))
      return core::Fail(core::Errorf("--ca-file '{}' cannot be read", o.caFile));
  }
  return core::Ok();
}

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

int RunChosen(const Commands& cmds) {
  if (cmds.join && cmds.join->parsed()) return RunJoin(cmds.joinOpts);
  if (cmds.leave && cmds.leave->parsed()) return RunLeave();
  return -1;
}

}  // namespace plenxctl
