/*
 * Turns the facts gathered about the agent into a one-word state and a text of advice. Diagnose
 * walks a ladder of checks, from what is on disk through the process to the cloud session, and
 * returns at the first that holds, so the order of the checks is the priority of the states. For a
 * running agent without a session, ClassifySessionError sorts the last error text into a fault,
 * and the fault picks the advice. Nothing here keeps state, so equal facts give equal answers.
 */
#include "diagnose.h"

#include <fmt/format.h>

#include "utils/device_status.h"

namespace plenxctl {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr const char* kRestart = "systemctl restart mervane-service";

}  // namespace

// The texts are the agent's own dial errors (websocket module): the step
// that failed, then what the socket or the TLS library said.
SessionFault ClassifySessionError(std::string_view e) {
  // The first match wins, so the order matters: a text that starts with "dial tcp" but also
  // contains "certificate verify failed" is kUntrusted, not kUnreachable.
  if (e.empty()) return SessionFault::kNone;
  if (e.starts_with("tls: load CA file")) return SessionFault::kCaFile;
  if (has(e, "certificate verify failed")) return SessionFault::kUntrusted;
  if (has(e, "(HTTP 401)") || has(e, "(HTTP 403)")) return SessionFault::kRefused;
  if (e.starts_with("dial tcp") || e.starts_with("dial: handshake timed out") || e.starts_with("proxy"))
    return SessionFault::kUnreachable;
  return SessionFault::kOther;
}

Diagnosis Diagnose(const Facts& f) {
  const auto& rec = f.rec;
  const std::string& ds = rec.device_status;
  const std::string cloud = f.domain.empty() ? std::string("the cloud") : "the cloud at " + f.domain;
  if (!f.provisioned)
    return {"not_provisioned",
            "join the device: plenx-status join --tenant TENANT --domain HOST[:PORT] [--ca-file CA.pem]"};
  // The record of a start that stopped outlives the process that wrote it.
  if (!rec.start_failure.empty() && !f.running)
    return {"start_failed", rec.start_failure_file.empty()
                                ? "the last start stopped: " + rec.start_failure + "; see journalctl -u mervane-service"
                                : "the last start stopped at " + rec.start_failure_file + ": " + rec.start_failure +
                                      "; fix or restore that file, then " + kRestart};
  // A recorded start failure has already returned above, so this is a plain stop. Every check
  // below can count on a running agent.
  if (!f.running)
    return {"stopped", "start the agent: systemctl start mervane-service; see journalctl -u mervane-service"};
  if (ds == utils::kStatusRebootNeeded)
    return {"waiting_for_restart",
            std::string("the agent was newly installed and waits for a restart before it registers: ") + kRestart +
                " (or reboot the machine)"};
  // Tested before the session error, so a device the directory has dropped is told to join again
  // instead of being sent after a connection fault.
  if (utils::IsTerminalStatus(ds))
    return {"idle", fmt::format("the cloud directory no longer serves this device (device status '{}'); to join "
                                "again: systemctl stop mervane-service, then plenx-status join --tenant TENANT "
                                "--domain HOST[:PORT], and the directory administrator registers the new record",
                                ds)};
  // Only the start of the text is compared, because the whole of it is quoted in the advice.
  if (rec.random_key.starts_with("lost") || rec.random_key.starts_with("unreadable"))
    return {"device_key_missing", "the device random key is " + rec.random_key +
                                      "; sign-ins from the local store wait for it: restore it with the sign-in "
                                      "component, or remove " +
                                      f.folder + "/random.db.keys-lost to let the agent make a new one"};
  // Ranks above the connected state: an agent with a working session still shows
  // memory_locking_refused while this text is set.
  if (!rec.memory_locking.empty()) return {"memory_locking_refused", rec.memory_locking};
  if (rec.connected) return {"connected", ""};
  const std::string& e = rec.last_error;
  switch (ClassifySessionError(e)) {
    // No session and no error yet means the first attempt is still under way, so the advice is to
    // ask again.
    case SessionFault::kNone:
      return {"connecting", "the agent is connecting to " + cloud + "; ask again in a few seconds"};
    case SessionFault::kUntrusted:
      return {"certificate_untrusted",
              fmt::format("{}'s certificate is not trusted ({}): put the path of the certificate authority that "
                          "signed it (a PEM file) into {}/cafile (plenx-status join --ca-file does that), then {}",
                          cloud, e, f.folder, kRestart)};
    case SessionFault::kCaFile:
      return {"certificate_untrusted",
              fmt::format("the cafile setting cannot be used ({}): point {}/cafile at a readable PEM file of the "
                          "certificate authority, then {}",
                          e, f.folder, kRestart)};
    case SessionFault::kRefused:
      return {"cloud_refused",
              fmt::format("{} refuses this device ({}): it does not know the device's key. The directory "
                          "administrator registers the record {}/registration.json (anew if the device was "
                          "removed there); the agent retries on its own",
                          cloud, e, f.folder)};
    case SessionFault::kUnreachable:
      return {"cloud_unreachable",
              fmt::format("{} does not answer ({}): check the cloud address ({}/domain), the network and a proxy "
                          "(https_proxy); the agent retries on its own",
                          cloud, e, f.folder)};
    // Leaves the switch for the general answer below, which shares the state word of kUnreachable
    // but points to the journal.
    case SessionFault::kOther:
      break;
  }
  return {"cloud_unreachable",
          fmt::format("no cloud session ({}); the agent retries on its own; see journalctl -u mervane-service", e)};
}

}  // namespace plenxctl
