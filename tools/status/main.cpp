// plenx-status: what the identity agent on this machine is doing, in plain
// words or as JSON, from the status record the agent keeps in its data
// folder and a call on its sign-in socket. Prints no secret.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands.h"
#include "diagnose.h"
#include "core/json.h"
#include "setup.h"
#include "ipc/client/client.h"
#include "logger/logger.h"
#include "utils/device_status.h"
#include "utils/instance.h"
#include "utils/status_record.h"
#include "utils/utils.h"

namespace {

using core::json::Json;

// Filled by collect and then only read, by toJson or printText, so both forms of output rest on
// the same facts.
struct Report {
  std::string state;  // one word, the first thing to look at
  std::string advice;
  bool provisioned = false;
  bool running = false;
  bool socketAnswers = false;
  // False when no record could be read. The fields of rec then keep their defaults, apart from
  // those collect sets itself.
  bool haveRecord = false;
  utils::AgentStatusRecord rec;
  plenxctl::Setup setup;
};

#ifdef _WIN32
constexpr const char* kNeedsSystem =
    "plenx-status must run as an administrator (the agent's status record is the system's only)";
#else
constexpr const char* kNeedsSystem = "plenx-status must run as root (the agent's status record is root's only)";
#endif

// Zero and negative times stand for an event that has not happened. For example, 0 gives "never"
// and 86400 gives "1970-01-02 00:00:00 UTC".
std::string when(int64_t t) {
  if (t <= 0) return "never";
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<std::time_t>(t)));
}

// A root caller may use every action; any answer means the agent serves it.
bool socketAnswers(const std::string& path) {
  auto c = ipc::client::Client::Connect(path, std::chrono::seconds(3));
  if (!c) return false;
  auto a = (*c)->Call("check_master_key", std::nullopt);
  return a.has_value();
}

// Reads the folder, the settings, the lock and the record, then corrects the record for an agent
// that is not running. Diagnose comes last because it judges the corrected record. Only a missing
// data folder or an unreadable record makes it fail; other gaps become part of the report.
core::Result<Report> collect() {
  Report r;
  auto folder = utils::GetDataFolder();
  if (!folder) return core::Fail(folder.error());
  // The installer's files: a device that lost one of them is still provisioned
  // (its start names the file to fix).
  r.provisioned = utils::IsFileExist(*folder + "/device_status") || utils::IsFileExist(*folder + "/private.key");
  r.setup = plenxctl::ReadSetup(*folder);
  // The lock on the folder decides, not the record, which can remain after its agent has ended.
  r.running = utils::IsDataFolderLocked(*folder);
  auto recPath = utils::StatusRecordPath();
  // A record that exists but cannot be opened is an error of its own. Without this test it would
  // look like a device that has no record.
  if (recPath && utils::IsFileExist(*recPath) && !std::ifstream(*recPath))
    return core::Fail(kNeedsSystem);
  if (auto rec = utils::ReadStatusRecord(); rec) {
    r.rec = *rec;
    r.haveRecord = true;
  }
  // A left-over record may still say connected from the time its agent ran, so the flag is cleared
  // here.
  if (!r.haveRecord || !r.running) {
    // Without a running agent the stored device status is all there is.
    if (auto s = utils::ReadFileToBytes(*folder + "/device_status"); s) r.rec.device_status = *s;
    r.rec.connected = false;
  }
  // The default path stands in when the record names no socket, so the call below and the printed
  // line use the same path.
  r.rec.socket = r.rec.socket.empty() ? ipc::client::DefaultSocketPath() : r.rec.socket;
  // The socket is called only when an agent runs, which spares a stopped one the connection
  // attempt.
  r.socketAnswers = r.running && socketAnswers(r.rec.socket);
  auto d = plenxctl::Diagnose({.folder = *folder,
                               .domain = r.setup.domain,
                               .provisioned = r.provisioned,
                               .running = r.running,
                               .rec = r.rec});
  r.state = std::move(d.state);
  r.advice = std::move(d.advice);
  return r;
}

// Starts from the record's own fields and adds what the tool found out. An assignment to a key the
// record already has would replace its value, so new keys need names of their own.
Json toJson(const Report& r) {
  Json j = core::json::ToJson(r.rec);
  j.erase("pid");
  j["state"] = r.state;
  j["provisioned"] = r.provisioned;
  j["running"] = r.running;
  j["socket_answers"] = r.socketAnswers;
  j["advice"] = r.advice;
  j["tenant"] = r.setup.tenant;
  j["domain"] = r.setup.domain;
  j["cafile"] = r.setup.caFile;
  j["managed_accounts"] = r.setup.managedAccounts;
  return j;
}

// Many arguments are c_str() of a temporary string, which lives until the end of its printf
// statement. Storing such a pointer in a variable first would leave it dangling.
void printText(const Report& r) {
  const auto& rec = r.rec;
  const auto yes = [](bool b) { return b ? "ready" : "not ready"; };
  std::printf("State:           %s\n", r.state.c_str());
  if (!r.advice.empty()) std::printf("What to do:      %s\n", r.advice.c_str());
  std::printf("Tenant:          %s\n", r.setup.tenant.empty() ? "none" : r.setup.tenant.c_str());
  std::printf("Cloud address:   %s\n", r.setup.domain.empty() ? "none" : r.setup.domain.c_str());
  std::printf("Trusted CA:      %s\n",
              r.setup.caFile.empty() ? "the system's certificate authorities only"
                                     : fmt::format("{} and the system's (cafile setting)", r.setup.caFile).c_str());
  std::printf("Agent:           %s\n",
              r.running ? fmt::format("running, version {}", rec.version.empty() ? "unknown" : rec.version).c_str()
                        : "not running");
  // The time is added only when one is recorded, which avoids a text such as "(since never)".
  std::printf("Device status:   %s\n",
              rec.device_status.empty() ? "none"
              : rec.device_status_since > 0
                  ? fmt::format("{} (since {})", rec.device_status, when(rec.device_status_since)).c_str()
                  : rec.device_status.c_str());
  std::printf("Cloud session:   %s\n",
              rec.connected ? fmt::format("connected since {}", when(rec.connected_since)).c_str() : "not connected");
  std::printf("Last error:      %s\n",
              rec.last_error.empty() ? "none"
                                     : fmt::format("{} ({})", rec.last_error, when(rec.last_error_at)).c_str());
  std::printf("Last user sync:  %s\n", when(rec.last_sync).c_str());
  // A negative count means not known, while 0 is a real count and is printed as such.
  std::printf("Users stored:    %s\n",
              rec.users_stored < 0 ? "unknown" : std::to_string(rec.users_stored).c_str());
  std::printf("Managed accounts: %s\n",
              r.setup.managedAccounts < 0 ? "unknown" : std::to_string(r.setup.managedAccounts).c_str());
  std::printf("Master key:      %s\n", yes(rec.master_key_ready));
  std::printf("Verifier store:  %s\n", yes(rec.verifier_db_ready));
  // This and the repair and memory locking lines appear only when there is something to tell; the
  // other lines are printed each time, with a word for an empty value.
  if (!rec.start_failure.empty())
    std::printf("Start stopped:   %s\nFile to fix:     %s\n", rec.start_failure.c_str(),
                rec.start_failure_file.empty() ? "none" : rec.start_failure_file.c_str());
  std::printf("Device key:      %s\n", rec.random_key.empty() ? "not checked yet" : rec.random_key.c_str());
  if (!rec.store_repair.empty()) std::printf("Store repaired:  %s\n", rec.store_repair.c_str());
  if (!rec.memory_locking.empty()) std::printf("Memory locking:  %s\n", rec.memory_locking.c_str());
  std::printf("Sign-in socket:  %s (%s)\n", rec.socket.c_str(), r.socketAnswers ? "answers" : "does not answer");
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is the report (or its JSON).
  logger::UseStandardErrorForTool();
  CLI::App app{"Shows the state of the identity agent (mervane-service) on this machine"};
  bool json = false;
  app.add_flag("--json", json, "print one JSON object instead of text");
  plenxctl::Commands cmds;
  plenxctl::AddCommands(app, cmds);
  CLI11_PARSE(app, argc, argv);
  // A result of 0 or more is the exit code of a command that ran, such as join or leave. A
  // negative one means none was chosen, and the report follows.
  if (int rc = plenxctl::RunChosen(cmds); rc >= 0) return rc;
  auto r = collect();
  if (!r) {
    std::fprintf(stderr, "plenx-status: %s\n", r.error().Message().c_str());
    return 1;
  }
  if (json) {
    std::printf("%s\n", core::json::Dump(toJson(*r)).c_str());
  } else {
    printText(*r);
  }
  // The exit code tells that the report was made, not that the agent is well: a stopped agent also
  // gives 0, and a script should read the state.
  return 0;
}
