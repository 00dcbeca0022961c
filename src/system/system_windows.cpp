// Windows sources of the host facts: WMI queries over COM, the host name
// from GetComputerNameExW and the interface addresses from
// GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <mutex>

#include "core/os.h"
#include "core/win32.h"
#include "system/system.h"
#include "system/system_internal.h"

namespace sys {
namespace {

constexpr HRESULT kInvalidNamespace = static_cast<HRESULT>(0x8004100E);  // WBEM_E_INVALID_NAMESPACE

// HRESULT is signed, so the cast makes the hex form show the raw bits; the width of 10 counts the
// 0x, and kInvalidNamespace would print as 0x8004100e.
core::Error ComError(std::string_view op, HRESULT hr) {
  return core::Errorf("{}: COM error {:#010x}", op, static_cast<uint32_t>(hr));
}

// Owns one COM reference and releases it on scope exit. The pointer is public so that &x.p can
// serve as an out-parameter; such a call overwrites p without releasing the old value, so fill
// each instance once. Copying is deleted because two owners would release the same reference
// twice.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// The WMI calls take BSTRs, which carry a length in front of the text, so a plain wide string
// pointer will not do. The allocation lives as long as this object, which must outlast the call it
// is passed to.
struct Bstr {
  BSTR b;
  explicit Bstr(std::string_view s) : b(SysAllocString(core::Widen(s).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b); }
};

// VariantClear frees the string or array held inside, so anything needed later has to be copied
// out first, as FromVariant does. VariantInit must come first, because VariantClear reads the type
// tag even when nothing was ever stored.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v); }
};

// COM for the calling thread, in whichever model the thread already has.
class ComScope {
 public:
  ComScope() {
    // The result is kept because it decides both whether COM can be used and whether the
    // destructor has a call to balance. S_FALSE, for a thread that already has COM in this model,
    // is a success and needs balancing too.
    hr_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The process-wide security settings may be made once only; a second
    // attempt, ours or the host's, is harmless.
    static std::once_flag once;
    std::call_once(once, [] {
      (void)CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    });
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    // A failed CoInitializeEx, RPC_E_CHANGED_MODE included, took no reference, so uninitializing
    // after it would drop one that belongs to the thread's other user.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // RPC_E_CHANGED_MODE: the thread already has COM in the other model.
  bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Copies a property out of its VARIANT into the types WmiRow holds: text, bool, unsigned 64-bit
// number or list of strings. Nothing in the result points into the VARIANT, which the caller
// clears afterwards.
WmiValue FromVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR:
      return v.bstrVal ? core::Narrow(v.bstrVal) : std::string();
    case VT_BOOL:
      return v.boolVal != VARIANT_FALSE;
    case VT_UI1: return uint64_t{v.bVal};
    case VT_I2: return static_cast<uint64_t>(v.iVal);
    case VT_UI2: return uint64_t{v.uiVal};
    // The step through uint32_t stops sign extension: an lVal of -1 becomes 4294967295 and not
    // 18446744073709551615.
    case VT_I4: return static_cast<uint64_t>(static_cast<uint32_t>(v.lVal));
    case VT_UI4: return uint64_t{v.ulVal};
    case VT_I8: return static_cast<uint64_t>(v.llVal);
    case VT_UI8: return static_cast<uint64_t>(v.ullVal);
    case VT_ARRAY | VT_BSTR: {
      std::vector<std::string> out;
      SAFEARRAY* arr = v.parray;
      // These bounds describe an empty array.
      LONG lo = 0, hi = -1;
      if (!arr || FAILED(SafeArrayGetLBound(arr, 1, &lo)) || FAILED(SafeArrayGetUBound(arr, 1, &hi))) return out;
      for (LONG i = lo; i <= hi; ++i) {
        BSTR item = nullptr;
        // SafeArrayGetElement hands out a copy of the string, so each item has to be freed here,
        // apart from the array itself.
        if (SUCCEEDED(SafeArrayGetElement(arr, &i, &item))) {
          out.push_back(item ? core::Narrow(item) : std::string());
          SysFreeString(item);
        }
      }
      return out;
    }
    default:
      // VT_NULL and unlisted types end here. The row then has the key but no usable value, which
      // WmiString and WmiUnsigned treat like a missing key.
      return std::monostate{};
  }
}

}  // namespace

// One shared error object that WmiQuery wraps into its own messages, so that a caller such as
// IsDiskEncrypted can recognise the case with core::Is instead of comparing text.
const core::Error& ErrorWmiInvalidNamespace() {
  static const core::Error err("WMI namespace not found");
  return err;
}

core::Result<std::vector<WmiRow>> WmiQuery(std::string_view wmiClass, const std::vector<std::string>& props,
                                           std::string_view where, std::string_view ns) {
  ComScope com;
  if (!com.Usable()) return core::Fail(ComError("CoInitializeEx", com.Result()));
  std::string wql = "SELECT ";
  for (size_t i = 0; i < props.size(); ++i) wql += (i ? ", " : "") + props[i];
  wql += " FROM ";
  wql += wmiClass;
  if (!where.empty()) wql += " " + std::string(where);

  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator.p));
  if (FAILED(hr)) return core::Fail(ComError("create the WMI locator", hr));
  const std::string nsText = ns.empty() ? "ROOT\\CIMV2" : std::string(ns);
  Bstr nsName(nsText);
  ComPtr<IWbemServices> services;
  hr = locator->ConnectServer(nsName.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services.p);
  if (hr == kInvalidNamespace) {
    return core::Fail(core::Wrapf("connect to WMI namespace {}: {}", nsText, ErrorWmiInvalidNamespace()));
  }
  if (FAILED(hr)) return core::Fail(ComError("connect to WMI namespace " + nsText, hr));
  // The volume-encryption provider refuses anything below packet privacy.
  const DWORD level = detail::WmiNeedsPacketPrivacy(nsText) ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY : RPC_C_AUTHN_LEVEL_CALL;
  hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, level, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE);
  if (FAILED(hr)) return core::Fail(ComError("set the WMI proxy blanket", hr));

  Bstr language("WQL"), query(wql);
  ComPtr<IEnumWbemClassObject> rowsEnum;
  hr = services->ExecQuery(language.b, query.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           &rowsEnum.p);
  if (hr == kInvalidNamespace) return core::Fail(core::Wrapf("{}: {}", wql, ErrorWmiInvalidNamespace()));
  if (FAILED(hr)) return core::Fail(ComError(wql, hr));

  std::vector<WmiRow> rows;
  for (;;) {
    ComPtr<IWbemClassObject> obj;
    ULONG got = 0;
    hr = rowsEnum->Next(static_cast<LONG>(WBEM_INFINITE), 1, &obj.p, &got);
    if (FAILED(hr)) return core::Fail(ComError(wql, hr));
    if (got == 0) break;
    WmiRow row;
    for (const auto& name : props) {
      Variant value;
      const std::wstring wide = core::Widen(name);
      if (SUCCEEDED(obj->Get(wide.c_str(), 0, &value.v, nullptr, nullptr))) row[name] = FromVariant(value.v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Queries directly, without the manager's timeout, and treats an empty result as an error, whereas
// GetHwIdInfo returns empty fields for it.
core::Result<std::string> ReadBiosUuid() {
  auto rows = WmiQuery("Win32_ComputerSystemProduct",
                       {"Caption", "Description", "IdentifyingNumber", "Name", "SKUNumber", "Vendor", "Version", "UUID"});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail("Wmi query Win32_ComputerSystemProduct return empty array");
  return WmiString(rows->front(), "UUID");
}

core::Result<std::vector<unsigned char>> AdaptersAddresses(unsigned long flags) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the call that sizes it and the next.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
  if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("GetAdaptersAddresses", "", rc));
  return buf;
}

namespace {

// The first row of a bounded query, or nullopt (after logging `noData`)
// when none came back.
core::Result<std::optional<WmiRow>> FirstRow(std::string_view wmiClass, std::vector<std::string> props,
                                             std::string_view noData, std::chrono::milliseconds limit) {
  // The lambda owns its class name and property list, so the query does not depend on the caller's
  // string_view staying alive.
  auto rows = BoundedQuery<std::vector<WmiRow>>(
      [cls = std::string(wmiClass), props = std::move(props)] { return WmiQuery(cls, props); }, limit);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) {
    LOG_ERROR(Log(), "{}", noData);
    return std::optional<WmiRow>{};
  }
  return std::optional<WmiRow>(std::move(rows->front()));
}

core::Result<std::string> SystemDrive(std::chrono::milliseconds limit) {
  auto row = FirstRow("Win32_OperatingSystem", {"Caption", "LastBootUpTime", "Version", "SystemDrive"},
                      "getSystemDrive: no data", limit);
  if (!row) return core::Fail(row.error());
  // Only a query that worked but returned no rows falls back to C:; a failed one is passed on as
  // an error.
  if (!*row) return std::string("C:");
  return WmiString(**row, "SystemDrive");
}

// Unicast addresses of every adapter, in the adapters' order.
core::Result<std::vector<detail::IfAddr>> InterfaceAddresses() {
  auto buf = AdaptersAddresses(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return core::Fail(buf.error());
  std::vector<detail::IfAddr> out;
  if (buf->empty()) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      detail::IfAddr addr;
      addr.iface = a->AdapterName ? a->AdapterName : "";
      addr.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      const sockaddr* sa = u->Address.lpSockaddr;
      in_addr v4{};
      bool isV4 = false;
      if (sa && sa->sa_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        isV4 = true;
      } else if (sa && sa->sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
          memcpy(&v4, &v6.s6_addr[12], 4);
          isV4 = true;
        }
      }
      if (isV4) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &v4, text, sizeof text)) addr.ipv4 = text;
        if ((ntohl(v4.s_addr) >> 24) == 127) addr.loopback = true;
      }
      out.push_back(std::move(addr));
    }
  }
  return out;
}

}  // namespace

core::Result<std::string> Manager::Hostname() const { return core::HostName(); }

core::Result<CpuInfo> Manager::GetCpuInfo() const {
  auto row = FirstRow("Win32_Processor", {"Name", "NumberOfCores", "NumberOfLogicalProcessors"}, "CpuInfo: no data",
                      timeout_);
  if (!row) return core::Fail(row.error());
  // No row gives a default CpuInfo and a log entry instead of an error; the outer result holds
  // failure, the inner optional absence.
  if (!*row) return CpuInfo{};
  return CpuInfo{WmiString(**row, "Name"), static_cast<uint32_t>(WmiUnsigned(**row, "NumberOfCores").value_or(0)),
                 static_cast<uint32_t>(WmiUnsigned(**row, "NumberOfLogicalProcessors").value_or(0))};
}

core::Result<OsInfo> Manager::GetOsInfo() const {
  auto row = FirstRow("Win32_OperatingSystem", {"Caption", "LastBootUpTime", "Version", "SystemDrive"},
                      "OsInfo: no data", timeout_);
  if (!row) return core::Fail(row.error());
  if (!*row) return OsInfo{};
  return OsInfo{WmiString(**row, "Caption"), WmiString(**row, "Version")};
}

core::Result<uint64_t> Manager::Memory() const {
  auto row = FirstRow("Win32_ComputerSystem", {"TotalPhysicalMemory"}, "Memory: no data", timeout_);
  if (!row) return core::Fail(row.error());
  if (!*row) return uint64_t{0};
  return WmiUnsigned(**row, "TotalPhysicalMemory").value_or(0);
}

core::Result<HwIdInfo> Manager::GetHwIdInfo() const {
  auto row = FirstRow("Win32_ComputerSystemProduct", {"IdentifyingNumber", "UUID"}, "HwIdInfo: no data", timeout_);
  if (!row) return core::Fail(row.error());
  if (!*row) return HwIdInfo{};
  return HwIdInfo{WmiString(**row, "IdentifyingNumber"), WmiString(**row, "UUID")};
}

// Returns the moment of boot in Unix seconds, not the time elapsed since, so repeated calls agree.
core::Result<uint64_t> Manager::Uptime() const {
  auto row = FirstRow("Win32_OperatingSystem", {"Caption", "LastBootUpTime", "Version", "SystemDrive"},
                      "Uptime: no data", timeout_);
  if (!row) return core::Fail(row.error());
  if (!*row) return uint64_t{0};
  const std::string text = WmiString(**row, "LastBootUpTime");
  auto boot = detail::ParseWmiDateTime(text);
  if (!boot) return core::Fail(core::Errorf("LastBootUpTime is not a WMI date-time: '{}'", text));
  return *boot;
}

core::Result<StorageInfo> Manager::GetStorageInfo() const {
  auto drive = SystemDrive(timeout_);
  if (!drive) return core::Fail(drive.error());
  auto rows = BoundedQuery<std::vector<WmiRow>>(
      [] { return WmiQuery("Win32_LogicalDisk", {"DeviceID", "Size", "FreeSpace"}); }, timeout_);
  if (!rows) return core::Fail(rows.error());
  return detail::StorageFromRows(*rows, *drive);
}

core::Result<bool> Manager::IsDiskEncrypted() const {
  auto drive = SystemDrive(timeout_);
  if (!drive) return core::Fail(drive.error());
  auto rows = BoundedQuery<std::vector<WmiRow>>(
      [where = "WHERE DriveLetter = '" + *drive + "'"] {
        return WmiQuery("Win32_EncryptableVolume", {"ProtectionStatus"}, where,
                        "\\\\.\\ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption");
      },
      timeout_);
  if (!rows) {
    // A system without the encryption namespace counts as not encrypted; other query errors are
    // still reported.
    if (core::Is(rows.error(), ErrorWmiInvalidNamespace())) return false;
    return core::Fail(rows.error());
  }
  if (rows->empty()) {
    LOG_INFO(Log(), "IsDiskEncrypted: no data");
    return false;
  }
  // An absent or unreadable status is an empty optional, which never equals 1, so it yields false.
  return WmiUnsigned(rows->front(), "ProtectionStatus") == uint64_t{1};
}

// Combines two sources: WMI tells which addresses come first on IP-enabled adapters, and the
// system's adapter list sets the order in which they are tried. The result is an empty string when
// none match.
core::Result<std::string> Manager::PrimaryIP() const {
  auto rows = BoundedQuery<std::vector<WmiRow>>(
      [] { return WmiQuery("Win32_NetworkAdapterConfiguration", {"IPAddress", "IPEnabled"}); }, timeout_);
  if (!rows) return core::Fail(rows.error());
  auto wanted = detail::AdapterFirstAddresses(*rows);
  auto addrs = InterfaceAddresses();
  if (!addrs) return core::Fail(core::Wrapf("Failed to get Primary IP, {}", addrs.error()));
  return detail::ChooseAdapterIp(*addrs, wanted);
}

// From the volume mount point of the Windows folder's drive, not from WMI:
// key 2 is derived from this text, so it stays what existing installations
// derived theirs from.
core::Result<std::string> Manager::GetSystemVolumeUuid() const {
  wchar_t windir[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(windir, MAX_PATH);
  if (n < 3 || n >= MAX_PATH) return core::Fail(core::LastWinError("GetSystemWindowsDirectory", "system drive"));
  const std::wstring drive(windir, 3);  // "C:\"
  wchar_t volume[64] = {};
  if (!::GetVolumeNameForVolumeMountPointW(drive.c_str(), volume, 64))
    return core::Fail(core::LastWinError("GetVolumeNameForVolumeMountPoint", core::Narrow(drive)));
  // "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\": the 36 characters between the braces.
  const std::wstring_view v(volume);
  const size_t open = v.find(L'{'), close = v.find(L'}');
  if (open == std::wstring_view::npos || close != open + 37)
    return core::Fail(core::Errorf("unexpected volume name {}", core::Narrow(v)));
  return core::Narrow(v.substr(open + 1, 36));
}

}  // namespace sys
