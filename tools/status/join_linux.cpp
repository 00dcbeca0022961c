// join: provision, check the cloud, start the agent, wait for its answer.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "commands.h"
#include "core/os.h"
#include "files.h"
#include "probe.h"
#include "provision.h"
#include "run.h"
#include "utils/device_status.h"
#include "utils/instance.h"
#include "utils/status_record.h"
#include "utils/utils.h"

namespace plenxctl {
namespace {

// Returns the exit code it was given, so a caller can print and leave in one statement. RunJoin
// uses 2 for bad options, 3 for a failed cloud check and 1 for the rest.
int fail(const std::string& text, int code = 1) {
  std::fprintf(stderr, "plenx-status join: %s\n", text.c_str());
  return code;
}

// The statuses that end the wait. Any other, the empty one included, keeps waitForCloud polling.
bool answered(const std::string& s) {
  return s == utils::kStatusStaged || s == utils::kStatusApproved || s == utils::kStatusUpdated ||
         s == utils::kStatusNonUpdated || utils::IsTerminalStatus(s);
}

// The cloud's 401: it answers but does not know the device's key yet.
bool refused(const std::string& lastError) {
  // The first letter is left out of the word so that both "Unauthorized" and "unauthorized" match.
  return lastError.find("401") != std::string::npos || lastError.find("nauthorized") != std::string::npos;
}

// The result of the write is kept until the descriptor is closed, so a failed write closes it too.
core::Status writeRegistration(const std::string& path, const std::string& record) {
  auto fd = provision::files::OpenRecordFile(path);  // owner-only: the record holds key 2
  if (!fd) return core::Fail(fd.error());
  const core::Status st = core::WriteAll(*fd, record + "\n", path);
  provision::files::Close(*fd);
  return st;
}

// Waits for the device status to leave the first states, one progress line
// a second; the status it ended on, or empty on timeout.
std::string waitForCloud(const std::string& folder, int seconds, int64_t since, std::string& lastError) {
  const bool tty = ::isatty(STDOUT_FILENO) != 0;
  std::string shown;
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int tick = 0;; ++tick) {
    // A status file that is absent or cannot be read counts as an empty status: it is shown as
    // "none" and the wait goes on.
    auto status = utils::ReadFileToBytes(folder + "/device_status");
    const std::string ds = status ? *status : "";
    bool running = utils::IsDataFolderLocked(folder);
    // A record left by an agent that ran before this join says nothing of it.
    if (auto rec = utils::ReadStatusRecord(); rec && rec->started_at >= since) lastError = rec->last_error;
    // Checked before the sleep, so an answer that is already there returns at once. A refusal
    // returns the status as it stands, possibly empty, so the caller must also look at lastError
    // to tell it from a timeout.
    if (answered(ds) || refused(lastError) || std::chrono::steady_clock::now() >= until) {
      if (tty) std::printf("\n");
      return answered(ds) || refused(lastError) ? ds : "";
    }
    const std::string line = fmt::format(
        "Waiting for the cloud: agent {}, device status {}{}", running ? "running" : "not running yet",
        ds.empty() ? "none" : ds, lastError.empty() ? "" : ", last error: " + lastError);
    if (tty) {
      // On a terminal one line is redrawn in place: the carriage return goes back to its start and
      // the escape sequence clears what a longer earlier text left behind.
      std::printf("\r%s [%ds]\033[K", line.c_str(), tick);
      std::fflush(stdout);
    } else if (line != shown) {
      // In a pipe or a log a line appears only when it differs from the last one. The tick is kept
      // out of the text, as it would make every line differ.
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    shown = line;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

// The checks come first (options, existing folder, cloud probe), so a failure there returns before
// anything is provisioned. The registration record and the cafile setting are then written ahead
// of the service start.
int RunJoin(const JoinOptions& o) {
  if (auto st = CheckJoinOptions(o); !st) return fail(st.error().Message(), 2);
  auto folder = utils::GetDataFolder();
  if (!folder) return fail(folder.error().Message());
  if (utils::IsFileExist(*folder + "/device_status")) {
    // Comes before the look at --force, which therefore does not override a running agent here.
    if (utils::IsDataFolderLocked(*folder)) return fail("an agent runs on this device: run plenx-status leave first");
    auto ds = utils::ReadFileToBytes(*folder + "/device_status");
    // A terminal status allows a new join without --force. A status that cannot be read does not
    // count as terminal.
    if (!o.force && !(ds && utils::IsTerminalStatus(*ds))) {
      auto tenant = utils::ReadFileToBytes(*folder + "/tenant");
      return fail(fmt::format("this device has already joined tenant '{}': run plenx-status leave first, or join --force",
                              tenant ? *tenant : "unknown"));
    }
  }

  std::printf("Checking the cloud at %s ...\n", o.domain.c_str());
  std::fflush(stdout);
  const auto probe = ProbeCloud(o.domain, o.caFile, std::chrono::seconds(10));
  if (probe.fault == ProbeFault::kUntrusted) {
    return fail(fmt::format(
        "the cloud's certificate at {} is not trusted ({}).\n"
        "  Give the certificate authority that signed it: join --ca-file FILE (a PEM file; join stores it as the "
        "data folder's cafile setting, the package takes CAFile= in /etc/quorith/PlenxIdentityAgentInstall.conf)",
        o.domain, probe.detail), 3);
  }
  if (probe.fault != ProbeFault::kNone)
    return fail(fmt::format("the cloud at {} does not answer ({}): check the address and the network", o.domain,
                            probe.detail), 3);
  std::printf("The cloud answers and its certificate is trusted.\n");

  provision::Options p;
  p.tenant = o.tenant;
  p.domain = o.domain;
  p.status = utils::kStatusInit;  // registers at the first start: join is the administrator's own step
  p.force = true;                 // an existing folder was judged above
  auto record = provision::Provision(p);
  if (!record) return fail(record.error().Message());
  const std::string registration = *folder + "/registration.json";
  if (auto st = writeRegistration(registration, *record); !st) return fail(st.error().Message());
  if (!o.caFile.empty()) {
    if (auto st = utils::SetConfig("cafile", o.caFile); !st) return fail(st.error().Message());
  }
  std::printf("Provisioned for tenant '%s'; the registration record is %s\n", o.tenant.c_str(), registration.c_str());

  // One second is taken off so that an agent starting within the current second still counts as
  // new: at time 1000 the limit is 999. It is read before the service is started.
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 1;
  if (o.noStart) {
    std::printf("Not starting the agent (--no-start): start it yourself.\n");
  } else if (ServiceManaged()) {
    if (Run({"systemctl", "enable", "--now", kUnit}) != 0)
      return fail(fmt::format("systemctl enable --now {} failed; see journalctl -u {}", kUnit, kUnit));
    std::printf("Started %s.\n", kUnit);
  } else {
    std::printf("systemd does not run %s here: start the agent yourself (/usr/sbin/PlenxIdentityAgent).\n", kUnit);
  }
  if (o.waitSeconds == 0) {
    std::printf("%s\n", NextStep("", registration).c_str());
    return 0;
  }
  std::fflush(stdout);
  std::string lastError;
  const std::string ended = waitForCloud(*folder, o.waitSeconds, since, lastError);
  // An empty status is a timeout only when the cloud has not refused; a refusal goes on to the
  // next step below.
  if (ended.empty() && !refused(lastError)) {
    return fail(fmt::format("no answer from the cloud within {} s{}; plenx-status shows the agent's state",
                            o.waitSeconds, lastError.empty() ? "" : " (last error: " + lastError + ")"));
  }
  // After a refusal, a status that is no answer is replaced by the empty one, so the advice is the
  // same as for a join that does not wait.
  std::printf("%s\n", NextStep(refused(lastError) && !answered(ended) ? "" : ended, registration).c_str());
  // A wait that ends on a terminal status is a failed join, though the cloud did answer.
  return utils::IsTerminalStatus(ended) ? 1 : 0;
}

}  // namespace plenxctl
