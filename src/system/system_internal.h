#pragma once
// Parsers of the host files behind Manager, kept apart from the file access
// so each format can be checked on its own.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logger/logger.h"
#include "system/system.h"

namespace sys {

logger::Logger& Log();

namespace detail {

// /proc/cpuinfo; nullopt when it names no processor at all.
std::optional<CpuInfo> ParseCpuInfo(std::string_view text);
// MemTotal of /proc/meminfo in bytes.
std::optional<uint64_t> ParseMemTotal(std::string_view text);
// PRETTY_NAME (else NAME) and VERSION_ID (else VERSION) of os-release.
std::optional<OsInfo> ParseOsRelease(std::string_view text);
// btime of /proc/stat.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// Interfaces carrying an IPv4 default route in /proc/net/route, lowest
// metric first.
std::vector<std::string> DefaultRouteInterfaces(std::string_view routeText);

struct IfAddr {
  std::string iface;
  std::string ipv4;  // dotted text; empty for other families
  bool loopback = false;
};
// The first IPv4, non-loopback address, in interface order, of an interface
// that carries a default route; "" when there is none.
std::string ChoosePrimaryIp(const std::vector<IfAddr>& addrs,
                            const std::vector<std::string>& routeIfaces);

// The mount source and major:minor of the last mount of "/" in mountinfo.
struct RootMount {
  std::string majMin;
  std::string source;
};
std::optional<RootMount> ParseRootMount(std::string_view mountinfo);

// `uuid` (trimmed, case kept) when it is a well-formed, non-placeholder UUID.
std::optional<std::string> UsableBiosUuid(std::string_view uuid);

// WMI's date-time text "yyyymmddHHMMSS.ffffff+UUU" (UUU: minutes east of
// UTC) as whole seconds since 1970-01-01 UTC.
std::optional<uint64_t> ParseWmiDateTime(std::string_view text);
// Total and used bytes of the first Win32_LogicalDisk row of `drive` whose
// Size is a decimal number; zeros when none qualifies.
StorageInfo StorageFromRows(const std::vector<WmiRow>& rows, std::string_view drive);
// The first IPAddress of every IP-enabled Win32_NetworkAdapterConfiguration row.
std::set<std::string> AdapterFirstAddresses(const std::vector<WmiRow>& rows);
// The first non-loopback IPv4 address, in the host's order, that is in `wanted`.
std::string ChooseAdapterIp(const std::vector<IfAddr>& addrs, const std::set<std::string>& wanted);

// Whether the WMI namespace `ns` ("ROOT\\CIMV2", "\\\\.\\root\\...", letter
// case ignored) refuses calls below packet privacy: the security providers'
// namespaces under ROOT\\CIMV2\\Security (volume encryption, TPM).
bool WmiNeedsPacketPrivacy(std::string_view ns);

}  // namespace detail
}  // namespace sys
