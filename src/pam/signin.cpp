#include "pam/signin.h"

#include "ipc/client/client.h"
#include "ipc/records.h"

namespace pam {

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the exchange: the time ran out, the agent went away
// (unavailable either way), or it said something this client cannot follow.
// The socket's limits end a wait at the deadline, not before it.
Outcome Classify(const core::Error& err, Clock::time_point deadline) {
  if (!core::Is(err, ipc::client::ErrTransport())) return {Outcome::Kind::kBroken, 0};
  if (Clock::now() >= deadline) return {Outcome::Kind::kTimedOut, 0};
  return {Outcome::Kind::kUnreachable, 0};
}

// Rounded up, so that no step ends before the deadline itself.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// Best effort: the result of the sign-in is settled before this runs.
std::string RecordActivity(ipc::client::Client& client, const SignInRequest& r, std::string_view event,
                           bool succeeded) {
  ipc::AddActivityRequest req;
  req.Level = succeeded ? 0 : 1;  // info, warning
  req.LogTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  req.Actor = std::string(r.user);
  req.Event = std::string(event);
  req.DisplayArgs = {std::string(r.user), std::string(r.host)};
  auto answer = client.Call("add_activity", core::json::ToJson(req));
  if (!answer) return answer.error().Message();
  if (!answer->success) return "the agent refused the event";
  return {};
}

}  // namespace

SignInReport SignIn(const SignInRequest& r) {
  SignInReport rep;
  auto client = ipc::client::Client::Connect(std::string(r.socket), Remaining(r.deadline), r.deadline);
  if (!client) {
    rep.outcome = Classify(client.error(), r.deadline);
    rep.detail = client.error().Message();
    return rep;
  }
  auto answer = (*client)->Auth(r.user, r.password);
  if (!answer) {
    rep.outcome = Classify(answer.error(), r.deadline);
    rep.detail = answer.error().Message();
    return rep;
  }
  // Success means the agent proved itself too and the channel is encrypted;
  // anything short of that is never a success.
  const bool succeeded = answer->success && (*client)->SignedIn();
  if (answer->success && !succeeded) {
    rep.outcome = {Outcome::Kind::kBroken, 0};
    rep.detail = "sign-in answered without an encrypted channel";
    return rep;
  }
  rep.outcome = {Outcome::Kind::kAnswered, answer->ExitCode()};
  if (!succeeded) rep.detail = answer->reason;

  const std::string_view event = EventFor(rep.outcome);
  if (r.recordActivity && !event.empty()) {
    rep.event = std::string(event);
    rep.activityError = RecordActivity(**client, r, event, succeeded);
  }
  return rep;
}

AccountReport CheckAccount(std::string_view socket, Clock::time_point deadline, std::string_view user) {
  AccountReport rep;
  auto client = ipc::client::Client::Connect(std::string(socket), Remaining(deadline), deadline);
  if (!client) {
    rep.outcome = Classify(client.error(), deadline);
    rep.detail = client.error().Message();
    return rep;
  }
  auto answer = (*client)->Call("check_account", core::json::Json{{"username", std::string(user)}});
  if (!answer) {
    rep.outcome = Classify(answer.error(), deadline);
    rep.detail = answer.error().Message();
    return rep;
  }
  rep.outcome = {Outcome::Kind::kAnswered, answer->ExitCode()};
  if (!answer->success) {
    rep.detail = answer->reason;
    return rep;
  }
  const auto& data = answer->json["data"];
  if (!data.is_object() || !data.value("managed", false)) return rep;
  rep.managed = true;
  rep.status = data.value("status", "");
  return rep;
}

}  // namespace pam
