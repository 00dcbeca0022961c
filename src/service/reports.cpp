#include "service/reports.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include "core/cancel.h"
#include "core/clock.h"
#include "handler/user.h"
#include "logger/logger.h"
#include "service/service.h"
#include "service/service_internal.h"
#include "service/timing.h"
#include "system/system.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/sync_request.h"
#include "utils/utils.h"
#include "websocket/conversation.h"

namespace service {
namespace {

#if defined(__aarch64__)
constexpr char kArch[] = "arm64";
#else
constexpr char kArch[] = "amd64";
#endif

// Only the status reporter (or once the reboot-needed branch) touches it;
// the lock keeps that true should two sessions ever overlap.
std::mutex lastStatusMu;
// Starts out empty, so the first status is compared with default values.
protocol::SystemStatus lastSystemStatus;

}  // namespace

// The whole text must be a decimal number of at least 5: "5" gives 5, while "4", "60s", an empty
// text and a number too large for int64_t give the fallback. The fallback itself is not checked
// against the minimum.
int64_t readPeriod(const std::string& key, int64_t fallback) {
  auto text = utils::GetConfig(key);
  if (!text) return fallback;
  int64_t v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e || text->empty() || v < 5) return fallback;
  return v;
}

// The operating-system family this build runs on.
#ifdef _WIN32
constexpr const char* kPlatform = "Windows";
#else
constexpr const char* kPlatform = "Linux";
#endif

core::Status reportSystemInfo() {
  protocol::SystemInfo info;
  info.Platform = kPlatform;
  info.AgentVersion = kVersion;
  info.AgentAPIVersion = kApiVersion;
  info.Arch = kArch;
  sys::Manager m;
  auto host = m.Hostname();
  if (!host) {
    LOG_ERROR(Log(), "Failed to get Hostname {}", logger::Outside(host.error()));
    return core::Fail(host.error());
  }
  info.Hostname = *host;
  auto cpu = m.GetCpuInfo();
  if (!cpu) {
    LOG_ERROR(Log(), "Failed to get CpuInfo {}", logger::Outside(cpu.error()));
    return core::Fail(cpu.error());
  }
  info.CPUBrand = cpu->Name;
  info.CPUPhysicalCores = static_cast<int32_t>(cpu->PhysicalCores);
  info.CPULogicalCores = static_cast<int32_t>(cpu->LogicalCores);
  auto mem = m.Memory();
  if (!mem) {
    LOG_ERROR(Log(), "Failed to get Memory info {}", logger::Outside(mem.error()));
    return core::Fail(mem.error());
  }
  info.Memory = static_cast<int64_t>(*mem);
  auto hw = m.GetHwIdInfo();
  if (!hw) {
    LOG_ERROR(Log(), "Failed to get HwIdInfo {}", logger::Outside(hw.error()));
    return core::Fail(hw.error());
  }
  info.UUID = hw->Uuid;
  info.SerialNumber = hw->SN;
  auto os = m.GetOsInfo();
  if (!os) {
    LOG_ERROR(Log(), "Failed to get OsInfo {}", logger::Outside(os.error()));
    return core::Fail(os.error());
  }
  info.OS = os->Name;
  info.OSVersion = os->Version;
  if (auto s = websocket::Conversation().BufferResponse(protocol::kChannelSystemInfo, info); !s) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", logger::Outside(s.error()));
    return s;
  }
  return {};
}

core::Status reportSystemStatus() {
  sys::Manager m;
  protocol::SystemStatus curr;
  auto up = m.Uptime();
  if (!up) {
    LOG_ERROR(Log(), "Failed to get Uptime {}", logger::Outside(up.error()));
    return core::Fail(up.error());
  }
  curr.Uptime = static_cast<int64_t>(*up);
  auto storage = m.GetStorageInfo();
  if (!storage) {
    LOG_ERROR(Log(), "Failed to get StorageInfo {}", logger::Outside(storage.error()));
    return core::Fail(storage.error());
  }
  curr.StorageTotal = storage->Total;
  curr.StorageUsage = storage->Usage;
  auto enc = m.IsDiskEncrypted();
  if (!enc) {
    LOG_ERROR(Log(), "Failed to get IsDiskEncrypted {}", logger::Outside(enc.error()));
    return core::Fail(enc.error());
  }
  curr.DiskEncrypted = *enc;
  auto ip = m.PrimaryIP();
  if (!ip) {
    LOG_ERROR(Log(), "Failed to get PrimaryIp {}", logger::Outside(ip.error()));
    return core::Fail(ip.error());
  }
  curr.PrimaryIP = *ip;
  {
    std::lock_guard lock(lastStatusMu);
    if (!needUpdateDeviceStatus(lastSystemStatus, curr)) return {};
    lastSystemStatus = curr;
  }
  if (auto s = websocket::Conversation().BufferResponse(protocol::kChannelSystemStatus, curr); !s) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", logger::Outside(s.error()));
    return s;
  }
  return {};
}

// Storage usage has a tolerance of about one percent, since it moves constantly; a difference in
// any other field is enough by itself.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& curr) {
  if (last.Uptime != curr.Uptime || last.StorageTotal != curr.StorageTotal) return true;
  // The added 1 avoids a division by zero when the last usage was 0. From 100000 to 100900 the
  // rate is about 1.009 and usage alone causes no report; 102000 gives about 1.02 and does.
  const double rate =
      static_cast<double>(curr.StorageUsage) / (static_cast<double>(last.StorageUsage) + 1);
  if (rate > 1.01 || rate < 0.99) {
    LOG_INFO(Log(), "storageUsage chagned from {} to {}, rate: {}", last.StorageUsage,
             curr.StorageUsage, rate);
    return true;
  }
  return last.DiskEncrypted != curr.DiskEncrypted || last.PrimaryIP != curr.PrimaryIP;
}

void ResetLastSystemStatusForTest() {
  std::lock_guard lock(lastStatusMu);
  lastSystemStatus = {};
}

void startSyncThread(std::stop_token abortCtx) {
  LOG_INFO(Log(), "[syncThread] start");
  const int64_t period = readPeriod("2way_sync_period", 43200);
  LOG_INFO(Log(), "Sync period: {}", period);
  const Timing& timing = GetTiming();
  auto lastSync = std::chrono::steady_clock::now();
  bool fullSyncDue = false;  // a repaired store waits for its refill
  while (core::SleepFor(abortCtx, timing.tick)) {
    FeedWatchdog();
    RepairDamagedStores(fullSyncDue);
    PublishStatus();
    // An administrator's ask runs on this tick and asks the directory itself.
    const bool asked = utils::TakeSyncAsk();
    if (asked || std::chrono::steady_clock::now() - lastSync >= timing.periodUnit * period) {
      const std::string status = utils::GetDeviceStatus();
      if (asked && status == utils::kStatusApproved && !utils::GlobalWatcher().Get(utils::WebsocketConnected)) {
        // Questions queued now would go out only with the next session.
        utils::FinishSync({false, "the cloud session is down (plenx-status says why)"});
      } else if (utils::GlobalWatcher().Get(utils::DeviceStatusReady) && status == utils::kStatusApproved) {
        const auto st = handler::SyncUser(websocket::Conversation(), !asked);
        if (st) NoteUserSync();
        lastSync = std::chrono::steady_clock::now();
        if (asked) {
          utils::FinishSync({static_cast<bool>(st), st ? "the directory was asked for every stored user and local account"
                                                       : st.error().Message()});
        }
      } else if (asked) {
        utils::FinishSync({false, fmt::format("the device is not approved (device status '{}')", status)});
      }
    }
    if (utils::GlobalWatcher().Get(utils::WebsocketConnected) && logger::NeedReport()) {
      LOG_INFO(Log(), "!!!!!!!! really send log report once");
      auto folder = utils::GetDataFolder("log");
      if (folder) {
        auto logs = logger::CollectLogs(*folder);
        if (logs) {
          for (auto& [file, lines] : *logs) {
            (void)websocket::Conversation().BufferResponse(
                protocol::kChannelDeviceLog, protocol::DeviceLogMessage{file, std::move(lines)});
          }
        }
      }
      logger::SetLastErrorSent(core::NowUnix());
    }
  }
  LOG_INFO(Log(), "[syncThread] stopped");
}

}  // namespace service
