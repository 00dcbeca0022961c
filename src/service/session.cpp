#include "service/session.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "activity/activity.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/wipe.h"
#include "crypto/crypto.h"
#include "handler/command.h"
#include "handler/device_meta_key.h"
#include "handler/device_status.h"
#include "handler/device_upgrade.h"
#include "handler/dummy.h"
#include "handler/error.h"
#include "handler/notify_device.h"
#include "handler/user.h"
#include "handler/user_change.h"
#include "logger/logger.h"
#include "protocol/protocol.h"
#include "service/reports.h"
#include "service/service_internal.h"
#include "service/timing.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"
#include "websocket/connection.h"
#include "websocket/conversation.h"

namespace service {
namespace {

using utils::GlobalWatcher;

template <typename H, typename... Args>
void bind(websocket::MessageRoute& routes, std::string_view channel, Args&&... args) {
  routes.AddRoute(std::string(channel), std::make_shared<H>(std::forward<Args>(args)...));
}

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string privateKey;
};

// `quiet`: the start-up's early dial leaves reporting a failure to the
// session thread, which collects again and logs it.
core::Result<ConnectionInfo> collectConnectionInfo(bool quiet = false) {
  ConnectionInfo info;
  auto tenant = utils::GetConfig("tenant");
  if (!tenant) {
    if (!quiet) LOG_ERROR(Log(), "GetConfig for tenant failed {}", logger::Outside(tenant.error()));
    return core::Fail(tenant.error());
  }
  info.tenant = *tenant;
  auto domain = utils::GetConfig("domain");
  if (!domain) {
    if (!quiet) LOG_ERROR(Log(), "GetConfig for domain failed {}", logger::Outside(domain.error()));
    return core::Fail(domain.error());
  }
  info.domain = *domain;
  auto key = crypto::GetPrivateKey();
  if (!key) {
    if (!quiet) LOG_ERROR(Log(), "GetPrivateKey failed {}", logger::Outside(key.error()));
    return core::Fail(key.error());
  }
  info.privateKey = std::move(*key);
  return info;
}

template <typename Query>
core::Status queueQuery(std::string_view channel) {
  auto s = websocket::Conversation().BufferResponse(channel, Query{});
  if (!s) LOG_ERROR(Log(), "Failed to BufferResponse {}", logger::Outside(s.error()));
  return s;
}

core::Status getMasterKey() {
  return queueQuery<protocol::GetDeviceMetaKey>(protocol::kChannelDeviceMetaKey);
}
core::Status updateDeviceStatus() {
  return queueQuery<protocol::GetDeviceStatus>(protocol::kChannelDeviceStatus);
}

core::Status rebootNeededDo() {
  auto& conv = websocket::Conversation();
  conv.SetRouteMap(getDummyRouteMap());
  core::Status last;
  if (auto s = reportSystemStatus(); !s) {
    LOG_ERROR(Log(), "reportSystemStatus failed {}", logger::Outside(s.error()));
    last = s;
  } else if (auto w = conv.SendResponse(); !w) {
    LOG_ERROR(Log(), "SendResponse for reportSystemStatus failed {}", logger::Outside(w.error()));
    last = w;
  }
  if (auto s = reportSystemInfo(); !s) {
    LOG_ERROR(Log(), "reportSystemInfo failed {}", logger::Outside(s.error()));
    last = s;
  } else if (auto w = conv.SendResponse(); !w) {
    LOG_ERROR(Log(), "SendResponse for reportSystemInfo failed {}", logger::Outside(w.error()));
    last = w;
  }
  return last;
}

// What the session worker and the outer thread share.
struct Shared {
  std::mutex connLock;  // held while dialling and while the stop closes the holder
  websocket::ConnectionPtr holder;
  int64_t reportPeriod = 3600;
  std::stop_token abortCtx;  // the service's token, for handlers that outlive a session
  // Offers run here, off the conversation's reading worker; a session that ends does not
  // abort a download, the service stop does.
  std::shared_ptr<auto_update::Upgrader> upgrader;
};

// One dial on a thread of its own; whoever waits for it may stop waiting.
struct Dial {
  std::mutex mu;
  bool abandoned = false;
  core::Channel<core::Result<websocket::ConnectionPtr>> done{1};
  std::stop_source stop;  // the dial's own: abandoning it ends the dial early
};

// Takes the private key out of `info`: the dial thread holds the only copy
// and wipes it once the request is signed and the dial is over.
std::shared_ptr<Dial> startDial(ConnectionInfo& info, std::stop_token abortCtx) {
  auto d = std::make_shared<Dial>();
  websocket::DialSettings settings;
  settings.handshakeTimeout = GetTiming().dialTimeout;
  settings.idleTimeout = GetTiming().linkIdle;
  // Optional: without it the system's certificate authorities alone are trusted.
  if (auto ca = utils::GetConfig("cafile"); ca) settings.caFile = *ca;
  const std::string uuid = DeviceIdentity();
  std::thread([d, tenant = info.tenant, domain = info.domain, key = std::move(info.privateKey), uuid,
               settings, abortCtx]() mutable {
    auto conn = [&] {
      // The service's stop ends the dial as abandoning it does.
      std::stop_callback link(abortCtx, [d] { d->stop.request_stop(); });
      return websocket::GetConnection(uuid, tenant, domain, key, settings, d->stop.get_token());
    }();
    core::Wipe(key);
    std::lock_guard lock(d->mu);
    if (d->abandoned) {
      if (conn) (void)(*conn)->Close();  // too late: never used
      return;
    }
    (void)d->done.Send(std::move(conn));
  }).detach();  // bounded by the handshake time limit; an abandoned dial closes what it got
  return d;
}

// Nobody will take the result: the dial stops, and a connection it already
// made, or makes later, is closed unused.
void abandon(Dial& d) {
  d.stop.request_stop();
  std::lock_guard lock(d.mu);
  d.abandoned = true;
  if (auto late = d.done.Receive({}, std::chrono::milliseconds(0)); late && *late) (void)(**late)->Close();
}

core::Result<websocket::ConnectionPtr> awaitDial(Shared& sh, Dial& d, std::stop_token abortCtx) {
  auto got = d.done.Receive(abortCtx);
  if (!got) {
    abandon(d);
    return core::Fail(core::ErrCanceled());
  }
  if (*got) sh.holder = **got;
  return std::move(*got);
}

core::Result<websocket::ConnectionPtr> dial(Shared& sh, ConnectionInfo& info, std::stop_token abortCtx) {
  auto d = startDial(info, abortCtx);
  return awaitDial(sh, *d, abortCtx);
}

}  // namespace

// Started before the start-up's durable writes; the session thread's first
// attempt takes it in place of its own dial.
class FirstDial {
 public:
  FirstDial(std::string domain, std::shared_ptr<Dial> dial) : domain_(std::move(domain)), dial_(std::move(dial)) {}
  // Dropped untaken: the start-up failed or stopped, or the session will not
  // connect. After a take there is nothing left to close.
  ~FirstDial() { Drop(); }
  FirstDial(const FirstDial&) = delete;
  FirstDial& operator=(const FirstDial&) = delete;

  const std::string& Domain() const { return domain_; }
  core::Result<websocket::ConnectionPtr> Take(Shared& sh, std::stop_token abortCtx) {
    return awaitDial(sh, *dial_, abortCtx);
  }
  void Drop() { abandon(*dial_); }

 private:
  std::string domain_;
  std::shared_ptr<Dial> dial_;
};

namespace {

// One connected session from its sub-workers to the end of the conversation.
// Returns false when the session worker should end for good.
bool runSessionOnce(Shared& sh, int& failures);

void sessionWorker(Shared& sh, std::shared_ptr<FirstDial> first, std::stop_token abortCtx) {
  // Others may hold the first dial too: whatever way this worker ends, it
  // is not left connecting.
  struct DropUntaken {
    std::shared_ptr<FirstDial>& first;
    ~DropUntaken() {
      if (first) first->Drop();
    }
  } dropUntaken{first};
  int failures = 0;
  const Timing& timing = GetTiming();
  while (!abortCtx.stop_requested()) {
    if (GlobalWatcher().Get(utils::DisconnectedMock)) {
      if (first) std::exchange(first, nullptr)->Drop();
      LOG_INFO(Log(), "DisconnectedMock set, don't connect");
      if (!core::SleepFor(abortCtx, timing.tick)) return;
      continue;
    }
    const std::string status = utils::GetDeviceStatus();
    if (utils::IsTerminalStatus(status)) {
      LOG_INFO(Log(), "deviceStatus go into {}, break", logger::Outside(status));
      return;
    }
    const int64_t wait = backoffSeconds(failures);
    LOG_INFO(Log(), "sleep {}s", wait);
    if (!core::SleepFor(abortCtx, timing.backoffUnit * wait)) return;

    std::string domain;
    core::Result<ConnectionInfo> info = ConnectionInfo{};
    if (first) {
      domain = first->Domain();  // its start was logged by the start-up
    } else {
      info = collectConnectionInfo();
      if (!info) {
        LOG_ERROR(Log(), "collectConnectionInfo failed: {}", logger::Outside(info.error()));
        NoteSessionError(info.error().Message());
        ++failures;
        continue;
      }
      domain = info->domain;
      LOG_INFO(Log(), "connect to server '{}'", logger::Outside(domain));
    }
    core::Result<websocket::ConnectionPtr> conn = core::Fail(core::ErrCanceled());
    {
      std::lock_guard lock(sh.connLock);
      if (abortCtx.stop_requested()) return;
      conn = first ? std::exchange(first, nullptr)->Take(sh, abortCtx) : dial(sh, *info, abortCtx);
      if (!conn && abortCtx.stop_requested()) return;
    }
    if (!conn) {
      LOG_WARN(Log(), "create connection failed: {}", logger::Outside(conn.error()));
      NoteSessionError(conn.error().Message());
      ++failures;
      continue;
    }
    LOG_INFO(Log(), "connect to server '{}' success", logger::Outside(domain));
    auto& conv = websocket::Conversation();
    conv.Reset();
    conv.SetConn(*conn);
    if (status == utils::kStatusRebootNeeded) {
      (void)rebootNeededDo();
      return;
    }
    if (!runSessionOnce(sh, failures)) return;
  }
}

// The sub-workers of one session, owned by the frame they point into:
// leaving it, normally or by an exception, closes the conversation (which
// ends the other two) and joins them all.
class SessionWorkers {
 public:
  explicit SessionWorkers(websocket::ConversationEngine& conv) : conv_(conv) {}
  ~SessionWorkers() {
    (void)conv_.Close();
    Wait();
  }
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;

  template <typename F>
  void Start(F body) {
    threads_.emplace_back(std::move(body));
  }
  // Until every sub-worker has ended by itself.
  void Wait() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  websocket::ConversationEngine& conv_;
  std::vector<std::jthread> threads_;
};

bool runSessionOnce(Shared& sh, int& failures) {
  auto& conv = websocket::Conversation();
  std::stop_source session;
  const std::stop_token sessionCtx = session.get_token();
  const auto period = GetTiming().periodUnit * sh.reportPeriod;

  SessionWorkers workers(conv);  // after `session`: joined before it goes
  workers.Start([sessionCtx, period] {
    LOG_INFO(Log(), "Report system status start");
    (void)reportSystemInfo();
    do {
      (void)reportSystemStatus();
    } while (core::SleepFor(sessionCtx, period));
    LOG_INFO(Log(), "Report system status stop");
  });
  workers.Start([&conv, &session] {
    LOG_INFO(Log(), "Conversation start");
    conv.Run();
    session.request_stop();
    LOG_INFO(Log(), "Conversation stop");
  });
  activity::SetUploadPause(60 * GetTiming().periodUnit);
  workers.Start([sessionCtx] { activity::RunUploader(sessionCtx); });

  if (auto s = getInitInfo(sessionCtx); !s) {
    LOG_ERROR(Log(), "getInitInfo failed: {}", logger::Outside(s.error()));
    NoteSessionError(s.error().Message());
    ++failures;
    return true;  // closes the conversation and joins the workers
  }
  failures = 0;
  const std::string status = utils::GetDeviceStatus();
  auto routes = getDummyRouteMap();
  if (status == utils::kStatusStaged) {
    bind<handler::NotifyDevice>(*routes, protocol::kChannelNotifyDevice, conv);
    bind<handler::Error>(*routes, protocol::kChannelError, conv);
  } else if (status == utils::kStatusApproved) {
    bind<handler::NotifyDevice>(*routes, protocol::kChannelNotifyDevice, conv);
    bind<handler::User>(*routes, protocol::kChannelUser);
    bind<handler::UserChange>(*routes, protocol::kChannelUserChangedEvent, conv);
    bind<handler::GroupChange>(*routes, protocol::kChannelGroupChangedEvent, conv);
    bind<handler::Command>(*routes, protocol::kChannelCommand);
    bind<handler::Error>(*routes, protocol::kChannelError, conv);
  } else {
    LOG_INFO(Log(), "deviceStatus go into {}, break", logger::Outside(status));
    // The session runs on with the status-stage table until it ends.
    workers.Wait();
    return false;
  }
  bind<handler::DeviceUpgrade>(*routes, protocol::kChannelDeviceUpgrade, sh.upgrader);
  conv.SetRouteMap(routes);
  LOG_INFO(Log(), "Session routes of '{}' in place", status);
  if (status == utils::kStatusApproved && handler::SyncUser(conv, false)) NoteUserSync();
  GlobalWatcher().Set(utils::WebsocketConnected);
  NoteConnected(true);
  workers.Wait();
  (void)conv.Close();
  GlobalWatcher().Unset(utils::WebsocketConnected);
  NoteConnected(false);
  NoteSessionError("the cloud session ended");
  return true;
}

}  // namespace

int64_t backoffSeconds(int failures) {
  const double secs = std::pow(2.0, failures) - 1;
  return secs >= 10 ? 10 : static_cast<int64_t>(secs);
}

websocket::RoutePtr getDummyRouteMap() {
  auto r = websocket::NewMessageRoute();
  for (auto ch : {protocol::kChannelNotifyDevice, protocol::kChannelDeviceStatus,
                  protocol::kChannelDeviceMetaKey, protocol::kChannelUser,
                  protocol::kChannelUserChangedEvent, protocol::kChannelGroupChangedEvent,
                  protocol::kChannelCommand, protocol::kChannelError, protocol::kChannelDeviceUpgrade})
    r->AddRoute(std::string(ch), std::make_shared<handler::Dummy>());
  return r;
}

core::Status getInitInfo(std::stop_token sessionCtx) {
  auto& conv = websocket::Conversation();
  const auto wait = GetTiming().initWait;
  GlobalWatcher().Unset(utils::DeviceStatusReady);
  if (crypto::MasterProtector().IsEmpty()) {
    auto routes = getDummyRouteMap();
    bind<handler::DeviceMetaKey>(*routes, protocol::kChannelDeviceMetaKey);
    conv.SetRouteMap(routes);
    if (auto s = getMasterKey(); !s) return s;
    if (!GlobalWatcher().Wait(utils::MasterKeyReady, true, sessionCtx, wait))
      return core::Fail("master key is not ready in time");
  }
  // Also when the master key is already held: a store that failed to open
  // in an earlier session is tried again rather than left closed until a
  // restart.
  if (!GlobalWatcher().Get(utils::VerifierDbReady)) {
    if (auto s = initializeVerifierDb(); !s) return s;
    GlobalWatcher().Set(utils::VerifierDbReady);
    LOG_INFO(Log(), "Verifier db ready");
  }
  auto routes = getDummyRouteMap();
  bind<handler::DeviceStatus>(*routes, protocol::kChannelDeviceStatus);
  conv.SetRouteMap(routes);
  if (auto s = updateDeviceStatus(); !s) return s;
  if (!GlobalWatcher().Wait(utils::DeviceStatusReady, true, sessionCtx, wait))
    return core::Fail("device status is not ready in time");
  return {};
}

std::shared_ptr<FirstDial> StartFirstDial(std::stop_token abortCtx) {
  if (GlobalWatcher().Get(utils::DisconnectedMock)) return nullptr;
  auto info = collectConnectionInfo(true);
  if (!info) return nullptr;
  LOG_INFO(Log(), "connect to server '{}'", logger::Outside(info->domain));
  auto d = startDial(*info, abortCtx);
  return std::make_shared<FirstDial>(info->domain, std::move(d));
}

void startWebsocketThreads(std::stop_token abortCtx, std::shared_ptr<FirstDial> first) {
  LOG_INFO(Log(), "[websocketThreads] start");
  Shared sh;
  sh.reportPeriod = readPeriod("report_status_period", 3600);
  sh.abortCtx = abortCtx;
  sh.upgrader = std::make_shared<auto_update::Upgrader>(abortCtx);
  std::jthread worker([&sh, &first, abortCtx] { sessionWorker(sh, std::move(first), abortCtx); });
  core::WaitCancelled(abortCtx);
  {
    std::lock_guard lock(sh.connLock);
    if (sh.holder) (void)sh.holder->Close();
  }
  worker.join();
  // The route table's upgrade handler shares the upgrader: drop both, so the
  // worker is joined (and its last line logged) here, not at process exit.
  websocket::Conversation().SetRouteMap(websocket::NewMessageRoute());
  sh.upgrader.reset();
  LOG_INFO(Log(), "[websocketThreads] stopped");
}

}  // namespace service
