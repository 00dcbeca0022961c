// user NAME and sync: questions to the running agent on its socket (root only).
#include <cstdio>

#include "commands.h"
#include "ipc/client/client.h"

namespace plenxctl {
namespace {

// Opens a new connection for each question. A failed connect and a failed exchange come back as
// the same kind of error, so callers report both as an agent that does not answer; a refusal is a
// successful Result whose `success` is false.
core::Result<ipc::client::Answer> call(const char* action, const std::optional<core::json::Json>& data,
                                       std::chrono::seconds timeout) {
  auto c = ipc::client::Client::Connect(ipc::client::DefaultSocketPath(), timeout);
  if (!c) return core::Fail(c.error());
  return (*c)->Call(action, data);
}

// Returns the exit code 1, so a caller can print and leave in one statement.
int failed(const char* what, const std::string& why) {
  std::fprintf(stderr, "plenx-status %s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int RunUser(const std::string& name) {
  auto a = call("user_info", core::json::Json{{"name", name}}, std::chrono::seconds(10));
  if (!a) return failed("user", "the agent does not answer (" + a.error().Message() + "); is it running?");
  if (!a->success) return failed("user", a->reason.empty() ? "the agent refused the question" : a->reason);
  std::fputs(FormatUser(a->json["data"]).c_str(), stdout);
  return 0;
}

int RunSync() {
  std::printf("Asking the agent for a full synchronisation ...\n");
  // The call below can block for up to 130 seconds; without the flush, buffered output would hide
  // the progress line until it ends.
  std::fflush(stdout);
  // The agent bounds its wait at two minutes.
  auto a = call("sync_now", std::nullopt, std::chrono::seconds(130));
  if (!a) return failed("sync", "the agent does not answer (" + a.error().Message() + "); is it running?");
  const auto& d = a->json["data"];
  // The reason stands in when the answer carries no message, for success and failure alike.
  const std::string message = d.is_object() && d.contains("message") ? d["message"].get<std::string>() : a->reason;
  if (!a->success) return failed("sync", "not done: " + message);
  std::printf("Done: %s.\n", message.c_str());
  return 0;
}

}  // namespace plenxctl
