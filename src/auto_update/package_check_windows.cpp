// A Windows Installer package is this agent's for this machine when its
// ProductName property is the agent's and its summary's platform is this
// machine's.
#include <windows.h>
// The order matters: msiquery.h needs msi.h's types.
#include <msi.h>
#include <msiquery.h>

#include "auto_update/auto_update_internal.h"
#include "auto_update/mapped_file.h"
#include "core/win32.h"

namespace auto_update {
namespace {

// An installer handle closed at scope end.
class MsiHandle {
 public:
  MsiHandle() = default;
  ~MsiHandle() {
    if (h_) MsiCloseHandle(h_);
  }
  MsiHandle(const MsiHandle&) = delete;
  MsiHandle& operator=(const MsiHandle&) = delete;
  // For calls that return a handle through a pointer. Use it once per object: a second handle
  // written here would replace the first without closing it.
  MSIHANDLE* Out() { return &h_; }
  MSIHANDLE Get() const { return h_; }

 private:
  // Zero means no handle, which is why the destructor skips it.
  MSIHANDLE h_ = 0;
};

// Installer calls return their error code rather than leave it in GetLastError, so it is passed
// in.
core::Error msiError(std::string_view op, const std::string& path, UINT rc) {
  return core::WinError(op, path, rc);
}

// The text of a property of the package's Property table; empty when absent.
core::Result<std::string> property(MSIHANDLE db, const std::string& path, const wchar_t* name) {
  MsiHandle view, record;
  // The backticks are Installer SQL's quoting for table and column names; the value compared
  // stands in single quotes.
  const std::wstring query = std::wstring(L"SELECT `Value` FROM `Property` WHERE `Property` = '") + name + L"'";
  UINT rc = MsiDatabaseOpenViewW(db, query.c_str(), view.Out());
  if (rc == ERROR_SUCCESS) rc = MsiViewExecute(view.Get(), 0);
  if (rc != ERROR_SUCCESS) return core::Fail(msiError("MsiDatabaseOpenView", path, rc));
  rc = MsiViewFetch(view.Get(), record.Out());
  // No such row is a success with an empty value, which the caller can tell from a read error.
  if (rc == ERROR_NO_MORE_ITEMS) return std::string();
  if (rc != ERROR_SUCCESS) return core::Fail(msiError("MsiViewFetch", path, rc));
  DWORD len = 0;
  // The size query needs a real buffer, not a null pointer. With a length of 0 it reports
  // ERROR_MORE_DATA and sets len to the characters needed, without the terminator.
  wchar_t none[1] = L"";
  rc = MsiRecordGetStringW(record.Get(), 1, none, &len);
  if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) return core::Fail(msiError("MsiRecordGetString", path, rc));
  // Room for the terminator: a value of 5 characters gets a buffer of 6, the second call sets len
  // back to 5, and the resize drops the extra one.
  std::wstring value(len + 1, L'\0');
  len = static_cast<DWORD>(value.size());
  rc = MsiRecordGetStringW(record.Get(), 1, value.data(), &len);
  if (rc != ERROR_SUCCESS) return core::Fail(msiError("MsiRecordGetString", path, rc));
  value.resize(len);
  return core::Narrow(value);
}

// The platform of the summary's template ("x64;1033" gives "x64"); an
// empty one means 32-bit Intel.
core::Result<std::string> platform(MSIHANDLE db, const std::string& path) {
  MsiHandle summary;
  UINT rc = MsiGetSummaryInformationW(db, nullptr, 0, summary.Out());
  if (rc != ERROR_SUCCESS) return core::Fail(msiError("MsiGetSummaryInformation", path, rc));
  // The call reports a value through the output that fits its type; the template is a string, so
  // only text is used.
  UINT type = 0;
  INT number = 0;
  FILETIME when{};
  std::wstring text(256, L'\0');
  DWORD len = static_cast<DWORD>(text.size());
  constexpr UINT kTemplate = 7;
  rc = MsiSummaryInfoGetPropertyW(summary.Get(), kTemplate, &type, &number, &when, text.data(), &len);
  // The first buffer was too short: len now holds the length without the terminator, so one more
  // is allotted and the call repeated.
  if (rc == ERROR_MORE_DATA) {
    text.assign(len + 1, L'\0');
    len = static_cast<DWORD>(text.size());
    rc = MsiSummaryInfoGetPropertyW(summary.Get(), kTemplate, &type, &number, &when, text.data(), &len);
  }
  if (rc != ERROR_SUCCESS) return core::Fail(msiError("MsiSummaryInfoGetProperty", path, rc));
  text.resize(len);
  const std::string t = core::Narrow(text);
  // Without a semicolon find gives npos and the whole text is kept; ";1033" leaves an empty word
  // and so gives "Intel".
  const std::string word = t.substr(0, t.find(';'));
  return word.empty() ? std::string("Intel") : word;
}

}  // namespace

MappedFile::MappedFile(const std::string& path) {
  // Sharing only reads keeps others from opening the file for writing or deleting it while this
  // handle is open.
  HANDLE f = CreateFileW(core::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  if (f == INVALID_HANDLE_VALUE || !GetFileSizeEx(f, &size)) {
    // The error is read before CloseHandle, which could overwrite it. The handle is closed here
    // because file_ is not set yet and the destructor would miss it.
    error_ = core::LastWinError("read", path).Message();
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return;
  }
  file_ = f;
  size_ = static_cast<size_t>(size.QuadPart);
  // Windows can't map an empty file, so it stops here without an error and Data() supplies an
  // empty literal.
  if (size_ == 0) return;
  mapping_ = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  // Zero offsets and length map the whole file. If either call fails p is null, and what was
  // opened is left for the destructor.
  const void* p = mapping_ ? MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (!p) {
    error_ = core::LastWinError("read", path).Message();
    return;
  }
  data_ = static_cast<const unsigned char*>(p);
}

// Released in the reverse of the order acquired: view, mapping, file.
MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
  if (mapping_) CloseHandle(mapping_);
  if (file_) CloseHandle(file_);
}

// Spelled as platform() returns them, since checkControl compares the two exactly, case included.
// The native call is used because GetSystemInfo describes the emulated processor to a 32-bit
// process on 64-bit Windows.
std::string machineArch() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "Arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "Intel";
    default:
      return "unknown";
  }
}

// Opens the package as a database without installing it, then checks the name before the platform.
// The handles property() and platform() open are closed before db is.
core::Status checkControl(const std::string& path, const std::string& arch) {
  MsiHandle db;
  // The open modes are small numbers cast to the narrow string type.
  const auto readOnly = reinterpret_cast<LPCWSTR>(MSIDBOPEN_READONLY);
  if (UINT rc = MsiOpenDatabaseW(core::Widen(path).c_str(), readOnly, db.Out()); rc != ERROR_SUCCESS)
    return core::Fail(core::Wrapf("'{}' is not a readable package: {}", path, msiError("MsiOpenDatabase", path, rc)));
  auto product = property(db.Get(), path, L"ProductName");
  if (!product) return core::Fail(core::Wrapf("'{}' is not a readable package: {}", path, product.error()));
  if (*product != kPackageName)
    return core::Fail(core::Errorf("package '{}' is not {}, refused", *product, kPackageName));
  auto architecture = platform(db.Get(), path);
  if (!architecture) return core::Fail(core::Wrapf("'{}' is not a readable package: {}", path, architecture.error()));
  if (*architecture != arch)
    return core::Fail(core::Errorf("package architecture '{}' is not this machine's '{}', refused", *architecture, arch));
  return {};
}

}  // namespace auto_update
