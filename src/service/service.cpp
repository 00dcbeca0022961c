#include "service/service.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "activity/activity.h"
#include "auto_update/auto_update.h"
#include "core/cancel.h"
#include "core/wipe.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "device_uuid/device_uuid.h"
#include "ipc/server.h"
#include "quit_manager/quit_manager.h"
#include "updater/updater.h"
#include "user/platform/platform.h"
#include "user/user.h"
#include "core/wait_group.h"
#include "logger/logger.h"
#include "service/service_internal.h"
#include "service/session.h"
#include "utils/device_status.h"
#include "utils/instance.h"
#include "utils/utils.h"

namespace service {

PLENX_COMPONENT_LOGGER(Log, "lib_service")

ServiceConfig LoadServiceConfig() {
  return {"mervane-service", "Quorith Plenx Identity Agent Service",
          "Quorith Plenx Identity Agent Service"};
}

struct Service::State {
  Threads threads = DefaultThreads();
  const std::chrono::milliseconds stopBound{5000};

  std::mutex mu;  // guards abortFunc, stopped, runReturned, startFailure, wakeHost
  std::stop_source abortFunc;
  bool stopped = false;
  bool runReturned = false;
  core::Status startFailure;
  std::function<void()> wakeHost;

  core::WaitGroup serviceWaitGroup;
  std::thread runner;
  utils::InstanceLock folderLock;  // held for the life of the service
};

Service::Service(ServiceConfig config)
    : config_(std::move(config)), state_(std::make_unique<State>()) {}

Service::~Service() { releaseRunner(); }

void Service::releaseRunner() {
  if (!state_->runner.joinable()) return;
  // A main routine that has not returned (a thread ignored the stop) must
  // not hold up process exit; one that has is joined.
  bool returned;
  {
    std::lock_guard lock(state_->mu);
    returned = state_->runReturned;
  }
  if (returned) state_->runner.join();
  else state_->runner.detach();
}

core::Result<std::unique_ptr<Service>> Service::New(const ServiceConfig& config) {
  if (config.Name.empty()) return core::Fail("service name is empty");
  // The account operations of every module go to the local accounts.
  user::SetInstance(&user::platform::Default());
  return std::unique_ptr<Service>(new Service(config));
}


namespace {

// The start-up sequence; returns when the threads have ended or a step failed.
void run(Service::State& st);

}  // namespace

core::Status Service::Start() {
  State& st = *state_;
  // Before any thread: a second agent on the folder would open a second
  // cloud session under the same device identity.
  auto folder = utils::GetDataFolder();
  if (!folder) return core::Fail(folder.error());
  auto lock = utils::LockDataFolder(*folder);
  if (!lock) return core::Fail(lock.error());
  st.folderLock = std::move(*lock);
  st.runner = std::thread([&st] {
    run(st);
    std::lock_guard lock(st.mu);
    st.runReturned = true;
  });
  return {};
}

void Service::onFailedStart(std::function<void()> wakeHost) {
  std::lock_guard lock(state_->mu);
  state_->wakeHost = std::move(wakeHost);
}

core::Status Service::StartFailure() const {
  std::lock_guard lock(state_->mu);
  return state_->startFailure;
}

core::Status Service::Stop() {
  State& st = *state_;
  NotifyStopping();
  LOG_INFO(Log(), "Service stopping ...");
  {
    std::lock_guard lock(st.mu);
    st.stopped = true;
    st.abortFunc.request_stop();
  }
  if (!st.serviceWaitGroup.WaitFor(st.stopBound)) LOG_WARN(Log(), "stopping service timeout");
  // Answered as kept; the cache never took them back in time.
  if (const size_t held = activity::HeldCount(); held > 0)
    LOG_ERROR(Log(), "{} activity events held in memory are lost: the activity cache still refuses writes", held);
  LOG_INFO(Log(), "====== Stop service: {} ======", kVersion);
  if (utils::GetDeviceStatus() == utils::kStatusRebootNeeded) {
    (void)utils::SetDeviceStatus(utils::kStatusInit);
  }
  return {};
}

namespace {

std::mutex identityMu;
std::string deviceIdentity;  // guarded by identityMu

}  // namespace

std::string DeviceIdentity() {
  std::lock_guard lock(identityMu);
  return deviceIdentity;
}
void SetDeviceIdentity(std::string uuid) {
  std::lock_guard lock(identityMu);
  deviceIdentity = std::move(uuid);
}

namespace {

// A step that stops the start: the file to fix and the cause in the
// journal, in the service manager's status line and in the status record;
// then the process ends with a failure status (the host's wait is woken),
// so that the restart policy and the start limit apply.
void stopStart(Service::State& st, const std::string& what, const std::string& file) {
  const std::string text = file.empty() ? what : fmt::format("{} (file to fix: {})", what, file);
  LOG_ERROR(Log(), "The start stopped: {}", text);
  NotifyStatus("start stopped: " + text);
  NoteStartFailure(what, file);
  std::function<void()> wake;
  {
    std::lock_guard lock(st.mu);
    st.startFailure = core::Fail(core::Errorf("the start stopped: {}", text));
    wake = st.wakeHost;
  }
  if (wake) wake();
}

// Brings the stored configuration to the current version.
core::Status checkConfigVersion() {
  updater::ConfigUpdater u;
  if (auto s = updater::Update(u); !s) {
    LOG_ERROR(Log(), "updater.ConfigUpdater failed");
    return s;
  }
  return {};
}

// The sealed private key must open with key 2 before anything is started:
// without it no cloud session can ever be made. Names the file at fault.
core::Status checkDeviceKeys(const std::string& dataFolder, std::string& file) {
  auto key = crypto::GetPrivateKey();
  if (key) {
    core::Wipe(*key);
    return {};
  }
  const std::string k2 = dataFolder + "/k2";
  std::error_code ec;
  const auto size = std::filesystem::file_size(k2, ec);
  if (!ec && size != 16 && size != 24 && size != 32) {
    file = k2;
    return core::Fail(core::Errorf("key 2 holds {} bytes, not a key", size));
  }
  file = dataFolder + "/private.key";
  return core::Fail(key.error());
}

// Keys held locked at once at most: one per sign-in connection (the random
// key a signed-in connection reads, with its two encoded copies; today the
// connections share one), the master key and the verifier store's key.
constexpr size_t kLockedKeysAtMost = ipc::kMaxConnections + 2;

void startThread(Service::State& st, const std::function<void(std::stop_token)>& body,
                 std::stop_token token) {
  st.serviceWaitGroup.Add();
  std::thread([&st, body, token] {
    body(token);
    st.serviceWaitGroup.Done();
  }).detach();  // the stop waits 5 s for these, then lets the process exit
}

// An idle service is healthy too: it keeps the watchdog fed.
void idleWithWatchdog(std::stop_token abortCtx) {
  FeedWatchdog();
  while (core::SleepFor(abortCtx, std::chrono::seconds(1))) FeedWatchdog();
}

// Idle for good, as described for a device the directory no longer serves:
// ready, and saying so, so that nobody mistakes it for a working agent.
void idleForGood(std::stop_token abortCtx, const std::string& why) {
  NotifyStatus("idle: " + why);
  PublishStatus();
  NotifyReady();
  idleWithWatchdog(abortCtx);
}

// What opening the stores repaired, for the status record.
void noteRepairs() {
  std::string text;
  for (const auto& [name, check] : {std::pair{"random.db", db::RandomDb().LastCheck()},
                                    std::pair{"activity.db", db::ActivityDb().LastCheck()}}) {
    if (!check.damaged) continue;
    if (!text.empty()) text += "; ";
    text += RepairText(name, check.movedAside);
  }
  if (!text.empty()) NoteStoreRepair(text);
  if (const std::string lost = db::RandomDb().KeysLostIn(); !lost.empty()) NoteKeysLost(lost);
}

void run(Service::State& st) {
  std::stop_token abortCtx;
  {
    std::lock_guard lock(st.mu);
    st.abortFunc = std::stop_source();
    // A stop that came before the main routine got here still counts.
    if (st.stopped) st.abortFunc.request_stop();
    abortCtx = st.abortFunc.get_token();
  }

  auto dataFolder = utils::GetDataFolder();
  if (!dataFolder) {
    LOG_ERROR(Log(), "GetDataFolder failed ({})", logger::Outside(dataFolder.error()));
    return stopStart(st, fmt::format("no data folder ({})", logger::Outside(dataFolder.error())), "");
  }
  const std::string logFolder = *dataFolder + "/log";
  std::error_code ec;
  if (std::filesystem::exists(logFolder, ec) && !std::filesystem::is_directory(logFolder, ec)) {
    // Its mode would be set and the standard-error file fail inside it.
    LOG_ERROR(Log(), "InitStdErrFile failed");
    return stopStart(st, "the log folder is not a folder", logFolder);
  }
  if (auto s = utils::SetFilePermForCredProvider(logFolder, 0755); !s) {
    LOG_ERROR(Log(), "Failed to change log folder to proper permission: {}", logger::Outside(s.error()));
  }
  if (auto s = logger::InitStdErrFile(logFolder + "/stderr.txt"); !s) {
    LOG_ERROR(Log(), "InitStdErrFile failed");
    return stopStart(st, fmt::format("the standard-error file cannot be opened ({})", logger::Outside(s.error())),
                     logFolder + "/stderr.txt");
  }
  logger::ResetLogPathAndLogLevel(logFolder + "/service.log", *dataFolder + "/component.debug");
  LOG_INFO(Log(), "====== Start service: {} ======", kVersion);
  // Before the configuration and the stores are read: a list that lets users
  // create or change files there would let them feed the agent, which runs
  // as SYSTEM.
  if (auto found = utils::SecureDataFolder(*dataFolder); !found) {
    LOG_ERROR(Log(), "Unable to protect the data folder ({})", logger::Outside(found.error()));
    return stopStart(st, fmt::format("the data folder's access list cannot be set ({})", logger::Outside(found.error())),
                     *dataFolder);
  } else {
    for (const auto& f : *found) LOG_WARN(Log(), "Data folder access list corrected: {}", f);
  }
  // Once, before the first key arrives: the protector's later failures
  // would only say "mlock", never what to change.
  if (auto refused = crypto::MemoryLockingRefused()) {
    LOG_ERROR(Log(), "{}", *refused);
    NoteMemoryLocking(*refused);
  } else if (auto s = crypto::ReserveLockedMemory(kLockedKeysAtMost); !s) {
    LOG_ERROR(Log(), "{}", s.error());
    NoteMemoryLocking(s.error().Message());
  }

  std::filesystem::remove_all(*dataFolder + "/installers", ec);
  // Left by rewrites that a kill interrupted; the folder lock says no other
  // agent is writing them now.
  if (const int n = utils::RemoveStaleTempFiles(*dataFolder); n > 0)
    LOG_INFO(Log(), "Removed {} temporary files of interrupted writes", n);

  if (auto s = checkConfigVersion(); !s) {
    return stopStart(st, fmt::format("the configuration migration failed ({})", logger::Outside(s.error().Message())),
                     *dataFolder + "/config_version");
  }

  device_uuid::DeviceSignature signature;
  auto changed = device_uuid::CheckDeviceSignature(signature);
  SetDeviceIdentity(signature.BiosUuid);
  if (!changed) {
    LOG_ERROR(Log(), "checkDeviceSignature failed ({})", logger::Outside(changed.error()));
    return stopStart(st, fmt::format("the device signature cannot be read ({})",
                                     logger::Outside(changed.error().Message())),
                     *dataFolder + "/device_signature");
  }
  if (*changed) {
    if (auto s = utils::SetDeviceStatus(utils::kStatusSignatureChanged); !s)
      LOG_ERROR(Log(), "SetDeviceStatus failed ({})", logger::Outside(s.error()));
    quit_manager::DoQuit();
    return idleForGood(abortCtx, "the device signature changed; the device must be registered again");
  }

  if (auto s = utils::ReloadDeviceStatus(); !s) {
    LOG_ERROR(Log(), "ReloadDeviceStatus failed ({})", logger::Outside(s.error()));
    return stopStart(st, fmt::format("the device status cannot be read ({})", logger::Outside(s.error().Message())),
                     *dataFolder + "/device_status");
  }
  const std::string status = utils::GetDeviceStatus();
  LOG_INFO(Log(), "Service start with status '{}'", logger::Outside(status));
  core::Status written;
  if (status == utils::kStatusNewlyInstalled) {
    written = utils::SetDeviceStatus(utils::kStatusRebootNeeded);
  } else if (status == utils::kStatusRebootNeeded) {
    written = utils::SetDeviceStatus(utils::kStatusInit);
  }
  if (!written) {
    LOG_ERROR(Log(), "SetDeviceStatus failed ({})", logger::Outside(written.error()));
    return stopStart(st, fmt::format("the device status cannot be written ({})", logger::Outside(written.error())),
                     *dataFolder + "/device_status");
  }
  if (utils::IsTerminalStatus(status)) {
    // Idle for good: nothing runs until the service is stopped.
    return idleForGood(abortCtx, fmt::format("the device status is '{}'; the directory no longer serves this device",
                                             status));
  }
  std::string keyFile;
  if (auto s = checkDeviceKeys(*dataFolder, keyFile); !s) {
    LOG_ERROR(Log(), "GetPrivateKey failed {}", logger::Outside(s.error()));
    return stopStart(st, fmt::format("the device's private key does not open ({})", logger::Outside(s.error())),
                     keyFile);
  }

  // The cloud's handshake runs while the stores are created and the
  // version recorded; the session thread, started only after them, takes
  // the connection. A start that fails below drops it unused.
  auto firstDial = StartFirstDial(abortCtx);

  if (auto s = db::RandomDb().Init(); !s) {
    LOG_ERROR(Log(), "Unable to init random db ({})", logger::Outside(s.error()));
    return stopStart(st, fmt::format("the random-key store cannot be opened ({})", logger::Outside(s.error())),
                     *dataFolder + "/random.db");
  }
  if (auto s = db::ActivityDb().Init(); !s) {
    LOG_ERROR(Log(), "Unable to init activity db ({})", logger::Outside(s.error()));
    return stopStart(st, fmt::format("the activity cache cannot be opened ({})", logger::Outside(s.error())),
                     *dataFolder + "/activity.db");
  }
  noteRepairs();
  activity::UpdateIfAgentUpgraded();

  LOG_DEBUG(Log(), "Starting the pipe, session and sync threads");
  startThread(st, st.threads.ipc, abortCtx);
  startThread(
      st, [websocket = st.threads.websocket, firstDial](std::stop_token t) { websocket(t, firstDial); }, abortCtx);
  startThread(st, st.threads.sync, abortCtx);
  // Not in the start's path: on Windows it waits for the installer that
  // started this agent, which itself waits for the start to be reported.
  startThread(st, [](std::stop_token t) { auto_update::ReportLastUpgrade(t); }, abortCtx);
  NotifyStatus("started");
  PublishStatus();
  NotifyReady();
  st.serviceWaitGroup.Wait();
}

}  // namespace
}  // namespace service
