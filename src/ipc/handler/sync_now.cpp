#include "ipc/handler/admin.h"
#include "ipc/handler/handler_internal.h"
#include "utils/sync_request.h"

namespace ipc::handler {

namespace {
// The sync thread takes an ask within a tick; the directory's answers to a
// large directory may take a while to be asked for.
constexpr std::chrono::seconds kLimit{120};
}  // namespace

Response SyncNowHandler::Handle(std::string_view) {
  LOG_NOTICE(Log(), "A full synchronisation was asked for on the socket");
  const auto outcome = utils::AskFullSync(stop_, kLimit);
  if (!outcome) return setResponse({E_INTERNAL, "the synchronisation did not finish in time or the service is stopping"}, false, nullptr);
  return setResponse({}, outcome->ok, Json{{"ok", outcome->ok}, {"message", outcome->message}});
}

}  // namespace ipc::handler
