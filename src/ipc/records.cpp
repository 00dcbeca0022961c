/*
 * Turns request frames into Request records and back, leaving the value of "data" as JSON text for
 * the action's handler to decode.
 */
#include "ipc/records.h"

namespace ipc {

core::Result<Request> DecodeRequest(std::string_view frame) {
  auto j = core::json::Parse(frame);
  if (!j) return core::Fail(j.error());
  Request r;
  if (j->is_null()) return r;
  if (!j->is_object()) return core::Fail(core::json::detail::TypeError(*j, "", "ipc.Request"));
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& key = it.key();
    if (core::json::KeyEquals(key, "action")) {
      // Null counts as absent here, so {"action":null} decodes with an empty Action, while a
      // number is a type error.
      if (it->is_null()) continue;
      if (!it->is_string()) return core::Fail(core::json::detail::TypeError(*it, "action", "string"));
      r.Action = it->get<std::string>();
    } else if (core::json::KeyEquals(key, "data")) {
      r.Data = core::json::Dump(*it);
    }
  }
  return r;
}

std::string EncodeRequest(std::string_view action, const Json* data) {
  Json j = Json::object();
  j["action"] = std::string(action);
  if (data != nullptr) j["data"] = *data;
  return core::json::Dump(j);
}

}  // namespace ipc
