#include "core/cancel.h"
#include "service/service.h"

namespace service {
namespace {

// The pipe server, the cloud session and the sync loop join here as they
// land; until then each holds its place in the wait counter until stop.
void startIpcThread(std::stop_token abortCtx) { core::WaitCancelled(abortCtx); }
void startWebsocketThreads(std::stop_token abortCtx) { core::WaitCancelled(abortCtx); }
void startSyncThread(std::stop_token abortCtx) { core::WaitCancelled(abortCtx); }

}  // namespace

Threads DefaultThreads() { return {startIpcThread, startWebsocketThreads, startSyncThread}; }

}  // namespace service
