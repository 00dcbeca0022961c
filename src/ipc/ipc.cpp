/*
 * Runs the local socket service: it builds the table of actions, then serves them from a task
 * thread while the calling thread waits for the stop token. The two threads share the current
 * server under a mutex, so that the caller can close it at shutdown. When a server stops serving
 * before that, the task closes it and makes a new one on the same path after a pause.
 */
#include "ipc/ipc.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/env.h"
#include "ipc/handler/admin.h"
#include "ipc/handler/handler.h"
#include "ipc/ipc_internal.h"

namespace ipc {

namespace {
constexpr std::chrono::milliseconds kRetryPause{100};
}

std::string PipePath() {
#ifdef _WIN32
  constexpr const char* kDefault = R"(\\.\pipe\mervane-service)";
#else
  constexpr const char* kDefault = "/run/mervane-service.sock";
#endif
  return core::EnvOr("PLENX_PIPE_PATH", kDefault);
}

void startIpcThread(std::stop_token abortCtx) {
  LOG_INFO(Log(), "[ipcThread] start");
  Router router = NewRouter();
  // The only route registered with true; its handler hands out the device's key, which is for
  // signed-in connections.
  router.AddRoute("get_random_key", {true, std::make_shared<handler::GetRandomKeyHandler>()});
  router.AddRoute("check_websocket_connected", {false, std::make_shared<handler::CheckWebsocketConnectedHandler>()});
  router.AddRoute("check_master_key", {false, std::make_shared<handler::CheckMasterKeyHandler>()});
  router.AddRoute("set_connected", {false, std::make_shared<handler::SetConnectedHandler>(abortCtx)});
  router.AddRoute("check_login", {false, std::make_shared<handler::CheckLoginHandler>()});
  router.AddRoute("add_activity", {false, std::make_shared<handler::AddActivityHandler>()});
  // The administrator's tool; root only, as every action but "auth".
  router.AddRoute("user_info", {false, std::make_shared<handler::UserInfoHandler>()});
  // Like set_connected, this handler can wait for long, so it gets the token to end its wait at
  // shutdown.
  router.AddRoute("sync_now", {false, std::make_shared<handler::SyncNowHandler>(abortCtx)});
  LOG_INFO(Log(), "create ipc server");

  std::mutex lock;  // guards current
  std::shared_ptr<Server> current;
  const std::string address = PipePath();
  std::jthread task([&] {
    while (!abortCtx.stop_requested()) {
      std::shared_ptr<Server> s;
      {
        std::lock_guard l(lock);
        auto made = Server::NewServer(address, router);
        if (!made) {
          LOG_ERROR(Log(), "create ipc server failed: {}", made.error());
          // Ends only the task; the caller still waits for the token below.
          return;
        }
        current = std::move(*made);
        s = current;
      }
      // Runs without the mutex, which shutdown needs to reach current; s keeps the server alive
      // meanwhile.
      while (s->Handle()) {
      }
      // Close this server before making the next on the same path: its
      // socket would otherwise still answer and hold the path.
      (void)s->Close();
      {
        std::lock_guard l(lock);
        current.reset();
      }
      // An accept that keeps failing (no descriptors left) must not spin.
      core::SleepFor(abortCtx, kRetryPause);
    }
  });
  core::WaitCancelled(abortCtx);
  {
    // The task looks at the token only between servers, so the one it is serving is closed from
    // here.
    std::lock_guard l(lock);
    if (current) (void)current->Close();
  }
  // The task uses router, address, lock and current by reference, so it must end before they go.
  task.join();
  LOG_INFO(Log(), "[ipcThread] stopped");
}

}  // namespace ipc
