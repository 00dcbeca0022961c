#pragma once
// Agent upgrade: when the cloud service offers another build, find or
// download its package into the data folder's "installers", check its MD5
// against the offer, that it is this agent's package for this machine and,
// when a signing key is installed, its detached signature; then start the
// package installer on it, detached from the agent.
//
// The cloud is trusted for directory data, not for code: downloads are
// https only, bounded in time, size and free space, and a file that fails
// any check is never run.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "core/error.h"
#include "protocol/protocol.h"

namespace auto_update {

// Runs offers on a worker thread of its own, one at a time, so that the
// conversation's reading worker, which handles every cloud message, is
// never held by a download. A newer offer replaces one still waiting and
// cancels one running. Every wait ends on `service` (the service's token)
// or on destruction, which joins the worker.
// Offer may be called from any thread.
class Upgrader {
 public:
  explicit Upgrader(std::stop_token service);
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  void Offer(protocol::DeviceUpgrade message);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<protocol::DeviceUpgrade> next_;  // guarded by mu_
  std::stop_source current_;                     // guarded by mu_: the running offer's
  std::jthread worker_;
  std::stop_callback<std::function<void()>> onServiceStop_;
};

// Success when the offer is this build (nothing done) or once the installer
// has been started; otherwise the failing step's error. Blocks the caller.
core::Status Update(const protocol::DeviceUpgrade& message, std::stop_token stop = {});

// Who starts the checked package: by default this process (RunInstaller);
// an agent that gave up its privileges hands the package and its
// signature ("" when no key asked for one) to the account helper, which
// checks them again itself. Set once at start, before any offer.
using InstallerStarter = std::function<core::Status(const std::string& path, const std::string& signature)>;
void SetInstallerStarter(InstallerStarter starter);

// Reads what the last installer run left in the data folder, logs it and
// records a failure as an activity event; then removes it. Called once at
// start, after the activity cache is open, on a thread of its own: on
// Windows the installer that started this agent is still running and is
// waited for (until `stop`).
void ReportLastUpgrade(std::stop_token stop = {});

}  // namespace auto_update
