// A service core that only leaves marker files: what the entry calls, in the
// order it calls it.
#include "stand_in.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "service/service.h"
#include "service/service_internal.h"

namespace service {

struct Service::State {
  std::mutex mu;  // guards wakeHost, startFailure
  std::function<void()> wakeHost;
  core::Status startFailure;
};

namespace stand_in {
namespace {
std::string folder;

void mark(const std::string& name) { std::ofstream(folder + "/" + name) << "1"; }
}  // namespace

void SetFolder(std::string f) { folder = std::move(f); }
}  // namespace stand_in

Service::Service(ServiceConfig config) : config_(std::move(config)), state_(std::make_unique<State>()) {}
Service::~Service() = default;

core::Result<std::unique_ptr<Service>> Service::New(const ServiceConfig& config) {
  return std::unique_ptr<Service>(new Service(config));
}

core::Status Service::Start() {
  if (std::filesystem::exists(stand_in::folder + "/fail-start")) return core::Fail("start refused");
  stand_in::mark("started");
  // The main routine stopping the start at the random-key store, on its own
  // thread as the real one does.
  if (std::filesystem::exists(stand_in::folder + "/fail-run")) {
    std::thread([st = state_.get()] {
      std::function<void()> wake;
      {
        std::lock_guard lock(st->mu);
        st->startFailure = core::Fail("the start stopped: the random-key store cannot be opened");
        wake = st->wakeHost;
      }
      if (wake) wake();
    }).detach();
    return {};
  }
  NotifyReady();
  return {};
}

core::Status Service::Stop() {
  NotifyStopping();
  stand_in::mark("stopped");
  return {};
}

void Service::releaseRunner() { stand_in::mark("released"); }

void Service::onFailedStart(std::function<void()> wakeHost) {
  std::lock_guard lock(state_->mu);
  state_->wakeHost = std::move(wakeHost);
}

core::Status Service::StartFailure() const {
  std::lock_guard lock(state_->mu);
  return state_->startFailure;
}

}  // namespace service
