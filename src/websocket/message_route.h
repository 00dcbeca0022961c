#pragma once
// Route tables: which handler serves the envelopes of a channel.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"

namespace websocket {

class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  // Receives the envelope's decoded `data` (a discarded value when the
  // envelope had none). Runs on the conversation's reading worker, one
  // handler at a time; must not throw.
  virtual void Handle(const core::json::Json& data) = 0;
  // The same with the data given up: a handler of large answers may free
  // the tree as it decodes it. By default, Handle.
  virtual void Take(core::json::Json&& data) { Handle(data); }
};

using HandlerPtr = std::shared_ptr<MessageHandlerInterface>;

// A channel-to-handler table; safe to use from several threads.
class MessageRoute {
 public:
  // Inserts or replaces the handler of `name`.
  void AddRoute(std::string name, HandlerPtr handler);
  // The handler of `name`, or nullptr when there is none.
  HandlerPtr Route(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, HandlerPtr> routeMap_;
};

using RoutePtr = std::shared_ptr<MessageRoute>;

// An empty table.
RoutePtr NewMessageRoute();

}  // namespace websocket
