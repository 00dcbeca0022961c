/*
 * Keeps the channel-to-handler map behind one mutex; lookups return a shared pointer, so a handler
 * in use outlives the replacement of its entry.
 */
#include "websocket/message_route.h"

namespace websocket {

void MessageRoute::AddRoute(std::string name, HandlerPtr handler) {
  std::lock_guard lock(mu_);
  routeMap_[std::move(name)] = std::move(handler);
}

HandlerPtr MessageRoute::Route(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = routeMap_.find(std::string(name));
  return it == routeMap_.end() ? nullptr : it->second;
}

RoutePtr NewMessageRoute() { return std::make_shared<MessageRoute>(); }

}  // namespace websocket
