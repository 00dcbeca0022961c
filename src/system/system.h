#pragma once
// Facts about this computer: host name, processor, memory, hardware identity,
// operating system, boot time, system-drive storage, disk encryption, primary
// IPv4 address and the system volume's UUID. On Linux every file read goes
// through utils::HostPath so a fixture tree can stand in for /proc, /sys and
// /etc; on Windows the facts come from WMI queries.
// Manager keeps no state; any thread may call any method.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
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

// One row of a WMI query: the properties asked for, by name. Strings,
// whole numbers, booleans and string lists; a null property is monostate.
// (WMI hands unsigned 64-bit values over as decimal strings.)
using WmiValue = std::variant<std::monostate, std::string, uint64_t, bool, std::vector<std::string>>;
using WmiRow = std::map<std::string, WmiValue, std::less<>>;
// The property as text ("" when it is not a string).
std::string WmiString(const WmiRow& row, std::string_view name);
// The property as an unsigned number, from a number or a decimal string.
std::optional<uint64_t> WmiUnsigned(const WmiRow& row, std::string_view name);

#ifdef _WIN32
// "SELECT <props joined by ", "> FROM <wmiClass>[ <where>]" in namespace
// `ns` (ROOT\CIMV2 when empty), one row per object. Unbounded: callers put
// it under BoundedQuery where a time limit applies.
core::Result<std::vector<WmiRow>> WmiQuery(std::string_view wmiClass, const std::vector<std::string>& props,
                                           std::string_view where = {}, std::string_view ns = {});
// The cause of a query into a namespace this computer lacks
// (WBEM_E_INVALID_NAMESPACE).
const core::Error& ErrorWmiInvalidNamespace();
// The BIOS UUID as WMI reports it (case kept). Unbounded.
core::Result<std::string> ReadBiosUuid();
// GetAdaptersAddresses of every family with `flags` (GAA_FLAG_*): the list
// of IP_ADAPTER_ADDRESSES from the buffer's start, empty when there is none.
core::Result<std::vector<unsigned char>> AdaptersAddresses(unsigned long flags);
#else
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
#endif

class Manager {
 public:
  Manager() = default;
  // Tests shorten the per-query bound.
  explicit Manager(std::chrono::milliseconds queryTimeout) : timeout_(queryTimeout) {}

  core::Result<std::string> Hostname() const;
  core::Result<CpuInfo> GetCpuInfo() const;
#ifdef _WIN32
  std::string Platform() const { return "Windows"; }
#else
  std::string Platform() const { return "Linux"; }
#endif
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
  // Key 2 is derived from it. Linux: UUID of the file system mounted at
  // "/", lower case, without braces. Windows: the GUID in the volume name
  // of the Windows folder's drive (GetVolumeNameForVolumeMountPoint), as given.
  core::Result<std::string> GetSystemVolumeUuid() const;

 private:
  std::chrono::milliseconds timeout_ = kQueryTimeout;
};

#ifndef _WIN32
// Reads a host file this process may not open (the firmware's identity is
// root's alone): in an agent that gave up its privileges, the account
// helper. None: no such fact. Set once at start, before any query.
using RootOnlyReader = std::function<std::optional<std::string>(const std::string& absolute)>;
void SetRootOnlyReader(RootOnlyReader reader);
// What that reader gives for `absolute`; none without one.
std::optional<std::string> ReadRootOnly(const std::string& absolute);
#endif

}  // namespace sys
