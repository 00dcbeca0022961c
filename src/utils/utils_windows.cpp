// File system side of utils on Windows: the data folder under the
// machine-wide application-data folder, files through the C runtime with
// wide paths, and the registry values the Linux side reads from host files.
#define _CRT_RAND_S  // rand_s
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/env.h"
#include "core/win32.h"
#include "utils/os.h"
#include "utils/utils.h"
#include "utils/folder_acl_windows.h"
#include "utils/utils_internal.h"

namespace utils {
namespace {

// Of a mode only the owner's write bit means something here: without it
// the file is created read-only.
int ToPmode(mode_t perm) { return (perm & 0200) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD; }

int OpenWide(const std::string& path, int flags, mode_t perm = 0600) {
  return ::_wopen(core::Widen(path).c_str(), flags, ToPmode(perm));
}

unsigned Chunk(size_t n) { return n > 1u << 30 ? 1u << 30 : static_cast<unsigned>(n); }

}  // namespace

namespace os {

int Open(const std::string& path, OpenFlags flag, mode_t perm) {
  int f = _O_BINARY | _O_NOINHERIT;
  f |= Has(flag, kOpenWriteOnly) ? _O_WRONLY : _O_RDONLY;
  if (Has(flag, kOpenCreate)) f |= _O_CREAT;
  if (Has(flag, kOpenTruncate)) f |= _O_TRUNC;
  if (Has(flag, kOpenAppend)) f |= _O_APPEND;
  if (Has(flag, kOpenExclusive)) f |= _O_EXCL;
  return OpenWide(path, f, perm);
}

int CreateNew(const std::string& path, mode_t perm) {
  return OpenWide(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, perm);
}

long Read(int fd, char* p, size_t n) { return ::_read(fd, p, Chunk(n)); }
int Close(int fd) { return ::_close(fd); }
int Sync(int fd) { return ::_commit(fd); }

size_t SizeHint(int fd) {
  struct _stat64 st{};
  return ::_fstat64(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
}

core::Status RandomBytes(unsigned char* p, size_t n, const std::string& forPath) {
  for (size_t i = 0; i < n; ++i) {
    unsigned int r = 0;
    if (::rand_s(&r) != 0) return core::Fail(core::SysError("rand_s", forPath, errno));
    p[i] = static_cast<unsigned char>(r);
  }
  return core::Ok();
}

size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// ReplaceFile keeps the old file's attributes and access list itself.
core::Status KeepAttributes(int, const std::string&) { return core::Ok(); }

// A file not there yet is simply moved into place.
core::Status Replace(const std::string& temp, const std::string& filePath) {
  const std::wstring from = core::Widen(temp), to = core::Widen(filePath);
  const DWORD attrs = ::GetFileAttributesW(to.c_str());
  // Wine's ReplaceFile puts the file in a folder's place; a rewrite never does.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return core::Fail(core::WinError("rename", filePath, ERROR_ACCESS_DENIED));
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      return core::Fail(core::LastWinError("rename", filePath));
  } else if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return core::Fail(core::LastWinError("rename", filePath));
  }
  return core::Ok();
}

void Remove(const std::string& path) { ::DeleteFileW(core::Widen(path).c_str()); }

}  // namespace os

namespace {

std::string Slashes(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// The machine-wide application-data folder (C:\ProgramData).
core::Result<std::string> ProgramData() {
  // The environment's value when set, as on Linux: the tests point it at a
  // temporary folder. A service started by the service control manager gets
  // the system's value, the same folder the shell reports.
  if (auto v = core::EnvOr("PROGRAMDATA", ""); !v.empty()) return v;
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out = SUCCEEDED(hr) ? core::Narrow(path) : std::string();
  ::CoTaskMemFree(path);
  if (FAILED(hr))
    return core::Fail(core::Wrapf("unable to find program data path ({})",
                                  core::WinError("SHGetKnownFolderPath", "ProgramData", static_cast<unsigned long>(hr))));
  if (out.empty()) return core::Fail("unable to find program data path");
  return out;
}

}  // namespace

core::Result<std::string> GetDataFolder(std::string_view subfolder) {
  auto root = ProgramData();
  if (!root) return core::Fail(root.error());
  std::string joined = Slashes(*root) + "/Quorith/PlenxIdentityAgent";
  if (!subfolder.empty()) {
    joined += '/';
    joined.append(Slashes(std::string(subfolder)));
  }
  std::string clean = internal::CleanPath(joined);
  for (char& c : clean)
    if (c == '/') c = '\\';
  return clean;
}

std::string HostPath(std::string_view absolute) {
  return internal::CleanPath(core::EnvOr("PLENX_HOST_ROOT", "/") + "/" + std::string(absolute));
}

bool IsFileExist(const std::string& path) {
  return ::GetFileAttributesW(core::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirExist(const std::string& path) { return IsFileExist(path); }

core::Result<std::vector<std::string>> SecureDataFolder(const std::string& folder) {
  std::vector<std::string> found;
  // A user who may rename or replace the folder above needs no entry on it.
  const std::string vendor = folder.substr(0, folder.find_last_of("\\/"));
  for (const std::string& path : {vendor, folder}) {
    auto list = acl::Read(path);
    // A list that cannot be read is not known to be narrow.
    std::vector<std::string> wider = list ? acl::Wider(*list) : std::vector<std::string>{list.error().Message()};
    if (wider.empty()) continue;
    if (auto s = acl::Apply(path); !s) return core::Fail(s.error());
    std::string text = path + ":";
    for (const auto& w : wider) text += " " + w + ";";
    text.pop_back();
    found.push_back(std::move(text));
  }
  return found;
}

core::Status SetFilePermForCredProvider(const std::string& filePath, mode_t perm) {
  if (::_wchmod(core::Widen(filePath).c_str(), ToPmode(perm)) != 0)
    return core::Fail(core::SysError("chmod", filePath, errno));
  return core::Ok();
}

namespace {

struct RegRead {
  std::string value;
  LSTATUS rc = ERROR_SUCCESS;
  bool opened = false;  // the key opened: a failure is the value's
};

// A string value (plain or expandable, as stored) under the local-machine
// hive's native 64-bit view.
RegRead ReadMachineString(const wchar_t* keyPath, const wchar_t* value) {
  RegRead r;
  HKEY key = nullptr;
  r.rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (r.rc != ERROR_SUCCESS) return r;
  r.opened = true;
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD bytes = 0;
  r.rc = ::RegGetValueW(key, nullptr, value, flags, nullptr, nullptr, &bytes);
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (r.rc == ERROR_SUCCESS) {
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    r.rc = ::RegGetValueW(key, nullptr, value, flags, nullptr, buf.data(), &bytes);
  }
  ::RegCloseKey(key);
  if (r.rc != ERROR_SUCCESS) return r;
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  r.value = core::Narrow(buf);
  return r;
}

}  // namespace

core::Result<std::string> GetMachineGuid() {
  const RegRead r = ReadMachineString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  if (r.rc != ERROR_SUCCESS)
    return core::Fail(core::WinError(r.opened ? "read value" : "open key",
                                     "SOFTWARE\\Microsoft\\Cryptography\\MachineGuid",
                                     static_cast<unsigned long>(r.rc)));
  return r.value;
}

namespace internal {

std::optional<std::string> ReadCustomPrefixValue() {
  const RegRead r = ReadMachineString(L"SOFTWARE\\Quorith\\PlenxIdentityAgentCustom", L"CustomUUIDPrefix");
  if (r.rc == ERROR_SUCCESS) return r.value;
  const core::Error e = core::WinError(r.opened ? "read value" : "open key",
                                       "SOFTWARE\\Quorith\\PlenxIdentityAgentCustom\\CustomUUIDPrefix",
                                       static_cast<unsigned long>(r.rc));
  if (!r.opened && r.rc == ERROR_FILE_NOT_FOUND) {
    LOG_INFO(Log(), "Registry PlenxIdentityAgentCustom does not exists");
  } else if (!r.opened) {
    LOG_ERROR(Log(), "reg.OpenKey failed, {}", e);
  } else if (r.rc == ERROR_FILE_NOT_FOUND) {
    LOG_INFO(Log(), "Key CustomUUIDPrefix does not exists");
  } else {
    LOG_ERROR(Log(), "reg.GetStringValue failed, {}", e);
  }
  return std::nullopt;
}

}  // namespace internal
}  // namespace utils
