// plenx-signin: the sign-in component as a tool. Talks to the agent's
// socket: signs a user in with SRP-6a and calls the actions, printing every
// answer as one JSON line. Exit status: 0 on success, else the answer's error
// code (1 when the agent could not be reached or answered nonsense).
#include <openssl/crypto.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ipc/client/client.h"
#include "password.h"

namespace {

using ipc::client::Answer;
using ipc::client::Client;
using ipc::client::Json;

// Gives none only when the stream ends or fails before any character; an empty first line is still
// a password of length zero. A trailing CR goes, so input piped with CRLF endings yields the same
// password as input with LF.
std::optional<std::string> readPasswordLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Returns the process's exit status, which callers pass straight on. A call without an answer goes
// to standard error, so this adds only JSON lines to standard output.
int print(const core::Result<Answer>& a) {
  if (!a) {
    std::fprintf(stderr, "plenx-signin: %s\n", a.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", core::json::Dump(a->json).c_str());
  // Standard output is buffered when piped; the flush hands over this answer before the next
  // action runs.
  std::fflush(stdout);
  return a->ExitCode();
}

// "action" or "action=JSON".
core::Result<Answer> callSpec(Client& c, const std::string& spec) {
  // Only the first = separates, so add_activity={"event":"a=b"} gives the action add_activity and
  // keeps the second = inside the JSON.
  const auto eq = spec.find('=');
  if (eq == std::string::npos) return c.Call(spec, std::nullopt);
  auto data = core::json::Parse(std::string_view(spec).substr(eq + 1));
  if (!data) return core::Fail(core::Wrapf("data of {} is not JSON ({})", spec.substr(0, eq), data.error()));
  return c.Call(spec.substr(0, eq), *data);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs in to the identity agent over its local socket and calls its actions"};
  app.require_subcommand(1);
  std::string socketPath = ipc::client::DefaultSocketPath();
  double timeoutSeconds = 60;
  app.add_option("--socket", socketPath, "the agent's socket")->capture_default_str();
  app.add_option("--timeout", timeoutSeconds, "seconds to wait for the agent (0: no limit)")->capture_default_str();

  std::string username;
  bool passwordStdin = false;
  std::vector<std::string> then;
  auto* auth = app.add_subcommand("auth", "sign a user in, then run ACTION[=JSON] on the same connection");
  auth->add_option("user", username, "user name")->required();
  auth->add_flag("--password-stdin", passwordStdin, "read the password from the first line of standard input");
  auth->add_option("actions", then, "actions to run once signed in, each ACTION or ACTION=JSON");

  // Each action on its own: --data gives its input as JSON text.
  struct Action {
    const char* name;
    const char* help;
    CLI::App* cmd = nullptr;
    std::string data;
  };
  // The positions matter: options and request data below pick entries as actions[0], [3], [4] and
  // [5], so a new action belongs at the end. CLI11 also keeps references to each data string, so
  // the vector must not grow once the options are bound.
  std::vector<Action> actions = {
      {"get_random_key", "the device's random key (needs a signed-in connection)"},
      {"check_websocket_connected", "whether the cloud session is up"},
      {"check_master_key", "whether the master key is loaded"},
      {"set_connected", "switch the cloud link off or on"},
      {"check_login", "mark an error for the next log report"},
      {"add_activity", "record an activity event"},
  };
  std::string connected, usernameForKey, actor, event;
  std::vector<std::string> args;
  uint64_t processId = 0;
  int64_t level = 0, logTime = 0;
  for (Action& a : actions) {
    a.cmd = app.add_subcommand(a.name, a.help);
    a.cmd->add_option("--data", a.data, "the request's data as JSON text");
  }
  actions[0].cmd->add_option("--username", usernameForKey, "user name sent with the request");
  actions[3].cmd->add_option("connected", connected, "true or false")->check(CLI::IsMember({"true", "false"}));
  actions[4].cmd->add_option("--process-id", processId, "process id sent with the request");
  actions[5].cmd->add_option("--level", level, "0 info, 1 warning, 2 error");
  actions[5].cmd->add_option("--log-time", logTime, "milliseconds since 1970-01-01 UTC");
  actions[5].cmd->add_option("--actor", actor);
  actions[5].cmd->add_option("--event", event);
  actions[5].cmd->add_option("--arg", args, "display argument (repeatable)");
  CLI11_PARSE(app, argc, argv);

  // Fractions of a second count: 1.5 becomes 1500 ms.
  auto conn = Client::Connect(socketPath, std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000)));
  if (!conn) {
    std::fprintf(stderr, "plenx-signin: %s\n", conn.error().Message().c_str());
    return 1;
  }
  Client& c = **conn;

  if (auth->parsed()) {
    std::optional<std::string> password = passwordStdin ? readPasswordLine() : PromptPassword();
    if (!password) {
      std::fprintf(stderr, "plenx-signin: no password given\n");
      return 1;
    }
    auto a = c.Auth(username, *password);
    // Comes before the answer is looked at, so the password buffer is erased on a failed sign-in
    // too.
    OPENSSL_cleanse(password->data(), password->size());
    if (int rc = print(a); rc != 0) return rc;
    // The first failing action ends the run and sets the exit status: if the second of three
    // fails, the third is never sent.
    for (const std::string& spec : then) {
      if (int rc = print(callSpec(c, spec)); rc != 0) return rc;
    }
    return 0;
  }

  for (Action& a : actions) {
    if (!a.cmd->parsed()) continue;
    std::optional<Json> data;
    // --data replaces the action's own options completely: with --level 2 and --data both given,
    // the level is not sent.
    if (!a.data.empty()) {
      auto parsed = core::json::Parse(a.data);
      if (!parsed) {
        std::fprintf(stderr, "plenx-signin: --data is not JSON (%s)\n", parsed.error().Message().c_str());
        return 1;
      }
      data = *parsed;
    } else if (a.cmd == actions[0].cmd) {
      data = Json{{"username", usernameForKey}};
    } else if (a.cmd == actions[3].cmd) {
      // The argument is not marked required because --data can take its place, so its absence
      // shows up only here.
      if (connected.empty()) {
        std::fprintf(stderr, "plenx-signin: set_connected needs true or false\n");
        return 1;
      }
      data = Json{{"connected", connected == "true"}};
    } else if (a.cmd == actions[4].cmd) {
      data = Json{{"process_id", processId}};
    } else if (a.cmd == actions[5].cmd) {
      data = Json{{"level", level}, {"log_time", logTime}, {"actor", actor}, {"event", event}, {"display_args", args}};
    }
    // Actions without options of their own, such as check_master_key, arrive here with no data
    // unless --data was given.
    return print(c.Call(a.name, data));
  }
  // Parsing demands exactly one subcommand, so one of the branches above has already returned.
  return 1;
}
