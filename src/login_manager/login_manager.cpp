#include "login_manager/login_manager.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/account_name.h"
#include "login_manager/login_manager_internal.h"
#include "logger/logger.h"
#include "protocol/protocol.h"
#include "user/user.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace login_manager {

namespace {

PLENX_COMPONENT_LOGGER(Log, "lib_login_manager")

using Clock = std::chrono::steady_clock;

// One "user" query for one account, shared by every request for it while it
// is pending and, once answered, for kQuerySpacing after it was sent.
struct query {
  explicit query(std::string name) : Username(std::move(name)) {}
  const std::string Username;
  enum class State { Pending, Answered, Unanswered, NotQueued } state = State::Pending;
  Clock::time_point sent;
  Clock::time_point expires;  // no answer by then: the session is silent
  UserCtx Ctx;
  bool Forbidden = false;
  core::Error queueError{""};  // NotQueued
  int waiters = 0;
  bool closed = false;  // the silent session was closed for it
  // Its own waiters only: an answer for one account wakes nobody else.
  std::condition_variable_any cv;
};

class loginManager final : public ILoginManager {
 public:
  void Done(const UserCtx& ctx, bool forbidden) override {
    std::vector<std::shared_ptr<query>> woken;
    {
      std::lock_guard lk(lock_);
      for (auto& q : queries_) {
        if (!core::SameAccountName(q->Username, ctx.Username)) continue;
        // A late answer to a query given up on changes nothing.
        if (q->state != query::State::Pending && q->state != query::State::Answered) continue;
        q->Ctx = ctx;
        q->Forbidden = forbidden;
        if (std::exchange(q->state, query::State::Answered) == query::State::Pending && q->waiters > 0)
          woken.push_back(q);
      }
    }
    // Only the requests for this account, each of which wants the answer.
    for (const auto& q : woken) q->cv.notify_all();
  }

  core::Result<UserCtx> Request(const std::string& username, Duration timeout,
                                std::stop_token token) override {
    if (!utils::GlobalWatcher().Get(utils::WebsocketConnected))
      return core::Fail(ErrorRequestTimeout());

    std::unique_lock lk(lock_);
    const auto now = Clock::now();
    prune(now);
    std::shared_ptr<query> q = find(username);
    if (q && q->state == query::State::Answered) return result(*q);
    if (q && q->state == query::State::Unanswered) return core::Fail(ErrorRequestTimeout());
    if (!q || q->state == query::State::NotQueued) {
      // Recorded before the query goes out, so an immediate answer is not missed.
      if (q) forget(q);
      q = std::make_shared<query>(username);
      q->sent = now;
      q->expires = now + timeout;
      queries_.push_back(q);
      LOG_DEBUG(Log(), "loginManager newRequest {}", logger::Outside(username, 64));
      ++q->waiters;
      lk.unlock();
      protocol::GetUsers ask;
      ask.Users.push_back(protocol::GetSingleUser{username, 0});
      ask.IDType = std::string(protocol::kIDTypeUsername);
      auto st = websocket::Conversation().BufferResponse(protocol::kChannelUser, ask);
      lk.lock();
      --q->waiters;
      if (!st) {
        q->state = query::State::NotQueued;
        q->queueError = core::Is(st.error(), websocket::ErrorTimeout()) ? ErrorRequestTimeout() : ErrorInternal();
        if (!core::Is(st.error(), websocket::ErrorTimeout())) LOG_ERROR(Log(), "failed to buffer response {}", st.error());
        forget(q);
        q->cv.notify_all();
        return core::Fail(q->queueError);
      }
    }
    return wait(lk, q, Clock::now() + timeout, token);
  }

  std::size_t pending() {
    std::lock_guard lk(lock_);
    std::size_t n = 0;
    for (const auto& q : queries_) n += static_cast<std::size_t>(q->waiters);
    return n;
  }

  void setSpacing(Duration spacing) {
    std::lock_guard lk(lock_);
    spacing_ = spacing;
    queries_.erase(std::remove_if(queries_.begin(), queries_.end(), [](const auto& q) { return q->waiters == 0; }),
                   queries_.end());
  }

 private:
  static core::Result<UserCtx> result(const query& q) {
    if (q.Forbidden) return core::Fail(ErrorUserForbidden());
    return q.Ctx;
  }

  std::shared_ptr<query> find(const std::string& username) const {
    for (const auto& q : queries_)
      if (core::SameAccountName(q->Username, username)) return q;
    return nullptr;
  }

  void forget(const std::shared_ptr<query>& q) {
    queries_.erase(std::remove(queries_.begin(), queries_.end(), q), queries_.end());
  }

  // Drops what no longer serves: queries sent kQuerySpacing ago that are
  // neither pending nor waited for.
  void prune(Clock::time_point now) {
    queries_.erase(std::remove_if(queries_.begin(), queries_.end(),
                                  [&](const auto& q) {
                                    return q->waiters == 0 && q->state != query::State::Pending &&
                                           now - q->sent >= spacing_;
                                  }),
                   queries_.end());
  }

  core::Result<UserCtx> wait(std::unique_lock<std::mutex>& lk, const std::shared_ptr<query>& q,
                             Clock::time_point deadline, std::stop_token token) {
    ++q->waiters;
    (void)q->cv.wait_until(lk, token, std::min(deadline, q->expires),
                         [&] { return q->state != query::State::Pending; });
    --q->waiters;
    if (q->state == query::State::Pending && Clock::now() >= q->expires && !token.stop_requested())
      q->state = query::State::Unanswered;
    switch (q->state) {
      case query::State::Answered:
        LOG_DEBUG(Log(), "loginManager wait {} done", logger::Outside(q->Username, 64));
        return result(*q);
      case query::State::NotQueued:
        return core::Fail(q->queueError);
      case query::State::Unanswered:
        LOG_DEBUG(Log(), "loginManager wait {} timeout", logger::Outside(q->Username, 64));
        // A session that does not answer is replaced, once per query.
        if (!std::exchange(q->closed, true)) {
          lk.unlock();
          (void)websocket::Conversation().Close();
          lk.lock();
        }
        return core::Fail(ErrorRequestTimeout());
      case query::State::Pending:
        break;
    }
    // This caller's own limit (or the stop) came first; the query goes on.
    LOG_DEBUG(Log(), "loginManager wait {} timeout", logger::Outside(q->Username, 64));
    if (q->waiters == 0 && token.stop_requested()) forget(q);
    return core::Fail(ErrorRequestTimeout());
  }

  std::mutex lock_;  // guards queries_ and every query in it, and spacing_
  std::vector<std::shared_ptr<query>> queries_;
  Duration spacing_ = kQuerySpacing;
};

loginManager& instance() {
  static loginManager m;  // thread-safe initialisation
  return m;
}

}  // namespace

const core::Error& ErrorInternal() {
  static const core::Error e("Internal error");
  return e;
}
const core::Error& ErrorRequestTimeout() {
  static const core::Error e("login request timeout");
  return e;
}
const core::Error& ErrorUserForbidden() {
  static const core::Error e("user forbidden");
  return e;
}

ILoginManager& LoginManager() { return instance(); }

std::size_t PendingForTest() { return instance().pending(); }

void SetQuerySpacingForTest(std::chrono::steady_clock::duration spacing) { instance().setSpacing(spacing); }

}  // namespace login_manager
