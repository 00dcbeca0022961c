#pragma once
// Facts about this computer: host name, processor, memory, hardware identity,
// operating system, boot time, system-drive storage, disk encryption, primary
// IPv4 address and the system volume's UUID. Every file read goes through
// utils::HostPath so a fixture tree can stand in for /proc, /sys and /etc.
// Manager keeps no state; any thread may call any method.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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
const core::Error& ErrQueryTimeout();

// Runs `query` on a thread of its own and waits at most `limit` for it.
// On time-out the thread is left to finish by itself and its result dropped.
core::Status BoundedQuery(std::function<core::Status()> query,
                          std::chrono::milliseconds limit = kQueryTimeout);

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
