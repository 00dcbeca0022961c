#include "core/cancel.h"
#include "service/reports.h"
#include "service/service.h"
#include "service/session.h"

namespace service {
namespace {

// The sign-in pipe server joins here when it lands; until then it holds its
// place in the wait counter until stop.
void startIpcThread(std::stop_token abortCtx) { core::WaitCancelled(abortCtx); }

}  // namespace

Threads DefaultThreads() { return {startIpcThread, startWebsocketThreads, startSyncThread}; }

}  // namespace service
