/*
 * Bundles the IPC, websocket and sync starters into one default set.
 */
#include "ipc/ipc.h"
#include "service/reports.h"
#include "service/service.h"
#include "service/session.h"

namespace service {

Threads DefaultThreads() { return {ipc::startIpcThread, startWebsocketThreads, startSyncThread}; }

}  // namespace service
