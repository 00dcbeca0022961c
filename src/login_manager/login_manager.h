#pragma once
// The login request broker. A sign-in wants the user's current record from
// the cloud service: Request queues a "user" query (by user name) on the
// cloud conversation and blocks until the user handler, having stored the
// answer, calls Done for that user, or until the time limit passes.
//
// Contract:
// - Request returns the record, or exactly one of the three errors below
//   (compare with core::Is). Without an established cloud session it returns
//   ErrorRequestTimeout at once and sends nothing. When its time limit passes
//   it closes the cloud connection (so that a silent session is replaced)
//   and returns ErrorRequestTimeout. A cancelled `token` ends the wait with
//   ErrorRequestTimeout and leaves the connection alone (the service stops).
//   Whatever the outcome, no pending entry is left behind.
// - One query per account (letter case ignored) at most every
//   kQuerySpacing: concurrent requests for it share one query and its
//   answer; an answer younger than that serves a new request without a
//   query, and a query that went unanswered makes new requests within that
//   time return ErrorRequestTimeout at once (the caller falls back to the
//   stored record). So however many callers ask, the cloud sees a bounded
//   rate per account.
// - Done answers every pending request for the same user (letter case
//   ignored); `forbidden` makes them return ErrorUserForbidden. A Done with
//   nothing pending changes no request (it refreshes a recent answer kept
//   for that user). Done never blocks on the waiting callers.
//
// Threads: Request from any number of threads at once (pipe workers); Done
// from the conversation's reading worker (the "user" handler). LoginManager() is safe to call
// from any thread.
#include <chrono>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "user/context/context.h"

namespace login_manager {

using user::context::UserCtx;

// "Internal error": the query could not be queued for a reason other than
// a full outgoing queue.
const core::Error& ErrorInternal();
// "login request timeout"
const core::Error& ErrorRequestTimeout();
// "user forbidden": the cloud service refused the user or does not know it.
const core::Error& ErrorUserForbidden();

inline constexpr std::chrono::seconds kQuerySpacing{3};

class ILoginManager {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~ILoginManager() = default;
  virtual void Done(const UserCtx& ctx, bool forbidden) = 0;
  virtual core::Result<UserCtx> Request(const std::string& username, Duration timeout,
                                        std::stop_token token = {}) = 0;
};

// The shared broker, created on first use.
ILoginManager& LoginManager();

}  // namespace login_manager
