#pragma once
// The service core: start-up sequence, the three long-running threads and a
// bounded stop. `Run` hosts the service in the foreground until SIGTERM,
// SIGINT or SIGHUP (under systemd, NOTIFY_SOCKET or INVOCATION_ID set,
// SIGHUP is logged and ignored), then stops it; on Windows under the service control
// manager until a stop or shutdown control, or from a console until a
// console control event.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/version.h"

namespace service {

inline constexpr const char* kVersion = core::kAgentVersion;
inline constexpr char kApiVersion[] = "0.3.39";

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};
ServiceConfig LoadServiceConfig();

class FirstDial;  // the cloud session's dial started ahead of the stores

// The long-running threads `run` starts, in this order. Each receives the
// service token and returns when it is cancelled. Tests replace them.
struct Threads {
  std::function<void(std::stop_token)> ipc;
  std::function<void(std::stop_token, std::shared_ptr<FirstDial>)> websocket;
  std::function<void(std::stop_token)> sync;
};
Threads DefaultThreads();

class Service {
 public:
  static core::Result<std::unique_ptr<Service>> New(const ServiceConfig& config);
  ~Service();

  // Blocks the stop signals, calls Start, waits for a stop signal, calls Stop
  // (Windows: the service control manager's or the console's stop).
  core::Status Run();
  // Takes the data folder's lock (fails at once while another agent holds
  // it), then starts the main routine on its own thread and returns.
  core::Status Start();
  // Cancels the service token and waits at most the stop bound for the
  // threads; never fails.
  core::Status Stop();
  // Why the start-up sequence stopped the start (success while it has not).
  // Such a start ends the process with a failure status, so the service
  // manager's restart policy and start limit apply.
  core::Status StartFailure() const;

  const ServiceConfig& Config() const { return config_; }

 struct State;  // private to the module

 private:
  explicit Service(ServiceConfig config);
  // Joins the main routine when it has returned, else lets it go.
  void releaseRunner();
  // What the host does when the start-up sequence stops the start: end its
  // wait, so that Run returns StartFailure().
  void onFailedStart(std::function<void()> wakeHost);
  ServiceConfig config_;
  std::unique_ptr<State> state_;
};

}  // namespace service
