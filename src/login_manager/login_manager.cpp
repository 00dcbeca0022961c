/*
 * Turns an asynchronous cloud answer into a blocking call. A requester puts an entry into a shared
 * set, queues its query and sleeps on the entry's own channel; the handler's thread finds the
 * entries for that user, fills them in, signals and drops them. One mutex guards the set and is
 * not held while waiting or queueing, so requests do not hold up one another or the answers.
 */
#include "login_manager/login_manager.h"

#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/channel.h"
#include "login_manager/login_manager_internal.h"
#include "logger/logger.h"
#include "protocol/protocol.h"
#include "user/user.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace login_manager {

namespace {

PLENX_COMPONENT_LOGGER(Log, "lib_login_manager")

struct loginRequest {
  explicit loginRequest(std::string name) : Username(std::move(name)) {}
  const std::string Username;
  // Written by Done before it signals; read by the requester after the
  // signal arrived (the channel's lock orders the two).
  UserCtx Ctx;
  bool Forbidden = false;
  core::Channel<bool> Done{1};
};

class loginManager final : public ILoginManager {
 public:
  // Fills in the result before signalling, as the requester reads it without the lock. erase
  // returns the next iterator, so the walk goes on safely after a removal.
  void Done(const UserCtx& ctx, bool forbidden) override {
    std::lock_guard lk(lock_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      auto& req = **it;
      if (!user::SameUsername(req.Username, ctx.Username)) {
        ++it;
        continue;
      }
      req.Ctx = ctx;
      req.Forbidden = forbidden;
      // Capacity 1 and signalled once (it leaves the set now): never blocks.
      (void)req.Done.Send(true);
      it = requests_.erase(it);
    }
  }

  core::Result<UserCtx> Request(const std::string& username, Duration timeout,
                                std::stop_token token) override {
    if (!utils::GlobalWatcher().Get(utils::WebsocketConnected))
      return core::Fail(ErrorRequestTimeout());

    // Recorded before the query goes out, so an immediate answer is not missed.
    auto req = newRequest(username);
    protocol::GetUsers query;
    query.Users.push_back(protocol::GetSingleUser{username, 0});
    query.IDType = std::string(protocol::kIDTypeUsername);
    if (auto st = websocket::Conversation().BufferResponse(protocol::kChannelUser, query); !st) {
      // waitRequest, which otherwise removes the entry, is not reached on this path.
      removeRequest(req);
      if (core::Is(st.error(), websocket::ErrorTimeout())) return core::Fail(ErrorRequestTimeout());
      LOG_ERROR(Log(), "failed to buffer response {}", st.error());
      return core::Fail(ErrorInternal());
    }

    auto res = waitRequest(req, timeout, token);
    // waitRequest gives the same error for an expired and a cancelled wait, so the token tells
    // them apart: a cancelled one must leave the connection open.
    if (!res && core::Is(res.error(), ErrorRequestTimeout()) && !token.stop_requested())
      (void)websocket::Conversation().Close();
    return res;
  }

  std::size_t pending() {
    std::lock_guard lk(lock_);
    return requests_.size();
  }

 private:
  std::shared_ptr<loginRequest> newRequest(const std::string& username) {
    auto req = std::make_shared<loginRequest>(username);
    std::lock_guard lk(lock_);
    LOG_DEBUG(Log(), "loginManager newRequest {}", username);
    requests_.insert(req);
    return req;
  }

  void removeRequest(const std::shared_ptr<loginRequest>& req) {
    // Erasing an entry that Done has already taken out does nothing.
    std::lock_guard lk(lock_);
    requests_.erase(req);
  }

  core::Result<UserCtx> waitRequest(const std::shared_ptr<loginRequest>& req, Duration timeout,
                                    std::stop_token token) {
    auto got = req->Done.Receive(token, timeout);
    // Removal comes before the second look. Done works under the same lock, so once the entry is
    // out no new signal can come, and the zero-time receive settles the result.
    removeRequest(req);
    // A Done between the end of the wait and the removal still counts.
    if (!got) got = req->Done.Receive({}, Duration::zero());
    if (!got) {
      LOG_DEBUG(Log(), "loginManager wait {} timeout", req->Username);
      return core::Fail(ErrorRequestTimeout());
    }
    LOG_DEBUG(Log(), "loginManager wait {} done", req->Username);
    if (req->Forbidden) return core::Fail(ErrorUserForbidden());
    return req->Ctx;
  }

  std::mutex lock_;  // guards requests_
  // Keyed by pointer, so two requests for one name are separate entries. Shared ownership keeps an
  // entry alive for its requester after Done erases it.
  std::unordered_set<std::shared_ptr<loginRequest>> requests_;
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

}  // namespace login_manager
