#pragma once
// Facts about this computer: host name, processor, memory, hardware identity,
// operating system, boot time, system-drive storage, disk encryption, primary
// IPv4 address and the system volume's UUID. Every file read goes through
// utils::HostPath so a fixture tree can stand in for /proc, /sys and /etc.
// Manager keeps no state; any thread may call any method.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/error.h"

namespace sys {

struct CpuInfo {
  std::string Name;
  uint32_t PhysicalCores = 0;
  uint32_t LogicalCores = 0;
};

struct OsInfo {
  std::string Name;
  std::string Version;
};

struct HwIdInfo {
  std::string SN;
  std::string Uuid;
};

struct StorageInfo {
  int64_t Total = 0;
  int64_t Usage = 0;
};

// The default bound of one query.
inline constexpr std::chrono::seconds kQueryTimeout{60};

// "query timed out": a bounded query that did not finish in time.
const core::Error& ErrorQueryTimeout();

// Counts running query threads, abandoned ones included.
namespace detail {
void QueryStarted();
void QueryFinished();
}  // namespace detail

// Test-only: waits until every query thread, abandoned ones included, ended.
void WaitQueryThreadsForTest();

// Runs `query` on a thread of its own and waits at most `limit` for it.
// On time-out the thread is left to finish by itself and its result dropped;
// the result travels through a shared one-slot channel, so nothing the
// caller owns is touched after it gave up.
template <typename T>
core::Result<T> BoundedQuery(std::function<core::Result<T>()> query,
                             std::chrono::milliseconds limit = kQueryTimeout) {
  auto slot = std::make_shared<core::Channel<core::Result<T>>>(1);
  detail::QueryStarted();
  try {
    std::jthread([slot, q = std::move(query)]() mutable {
      core::Result<T> r = core::Fail("query failed");
      try {
        r = q();
      } catch (const std::exception& e) {
        r = core::Fail(core::Errorf("query failed: {}", e.what()));
      }
      (void)slot->Send(std::move(r));  // the slot is free: never blocks
      slot.reset();
      q = nullptr;
      detail::QueryFinished();
    }).detach();  // the caller stops waiting after `limit`; the thread owns all it touches
  } catch (const std::system_error& e) {
    detail::QueryFinished();
    return core::Fail(core::Errorf("start query thread: {}", e.what()));
  }
  auto got = slot->Receive({}, limit);
  if (!got) {
    if (core::Is(got.error(), core::ErrDeadline())) return core::Fail(ErrorQueryTimeout());
    return core::Fail(got.error());
  }
  return std::move(*got);
}

// Block-device helpers shared with the device signature (names as in
// /sys/class/block, all read under the host root).
// The block device of the file system mounted at "/".
core::Result<std::string> RootBlockDevice();
// The whole disks beneath block device `name`: a partition maps to its
// disk, a device-mapper target to the disks of its members, in order.
core::Result<std::vector<std::string>> UnderlyingDisks(const std::string& name);
// The BIOS UUID as the firmware reports it (case kept); placeholders and a
// missing value fall back to the machine id as a GUID. Unbounded.
core::Result<std::string> ReadBiosUuid();

class Manager {
 public:
  Manager() = default;
  // Tests shorten the per-query bound.
  explicit Manager(std::chrono::milliseconds queryTimeout) : timeout_(queryTimeout) {}

  core::Result<std::string> Hostname() const;
  core::Result<CpuInfo> GetCpuInfo() const;
  std::string Platform() const { return "Linux"; }
  core::Result<OsInfo> GetOsInfo() const;
  // Total physical memory in bytes.
  core::Result<uint64_t> Memory() const;
  // Board/product serial and the BIOS UUID (placeholders replaced by the
  // machine id as a GUID).
  core::Result<HwIdInfo> GetHwIdInfo() const;
  // Boot time in seconds since 1970-01-01 UTC; constant until a restart.
  core::Result<uint64_t> Uptime() const;
  core::Result<StorageInfo> GetStorageInfo() const;
  core::Result<bool> IsDiskEncrypted() const;
  // "" when no interface qualifies.
  core::Result<std::string> PrimaryIP() const;
  // UUID of the file system mounted at "/", lower case, without braces.
  core::Result<std::string> GetSystemVolumeUuid() const;

 private:
  std::chrono::milliseconds timeout_ = kQueryTimeout;
};

}  // namespace sys
