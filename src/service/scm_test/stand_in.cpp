// A service core that only leaves marker files: what the entry calls, in the
// order it calls it.
#include "stand_in.h"

#include <filesystem>
#include <fstream>

#include "service/service.h"
#include "service/service_internal.h"

namespace service {

struct Service::State {};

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
  NotifyReady();
  return {};
}

core::Status Service::Stop() {
  NotifyStopping();
  stand_in::mark("stopped");
  return {};
}

void Service::releaseRunner() { stand_in::mark("released"); }

}  // namespace service
