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

#include "core/wipe.h"
#include "core/win32.h"
#include "utils/utils.h"
#include "utils/utils_internal.h"

namespace utils {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::_close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int ToOpenFlags(int flag) {
  int f = _O_BINARY | _O_NOINHERIT;
  switch (flag & 0x3) {
    case 0: f |= _O_RDONLY; break;
    case 1: f |= _O_WRONLY; break;
    default: f |= _O_RDWR; break;
  }
  if (flag & kOpenCreate) f |= _O_CREAT;
  if (flag & kOpenTruncate) f |= _O_TRUNC;
  if (flag & kOpenAppend) f |= _O_APPEND;
  if (flag & kOpenExclusive) f |= _O_EXCL;
  return f;
}

// Of a mode only the owner's write bit means something here: without it
// the file is created read-only.
int ToPmode(mode_t perm) { return (perm & 0200) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD; }

int OpenWide(const std::string& path, int flags, mode_t perm = 0600) {
  return ::_wopen(core::Widen(path).c_str(), flags, ToPmode(perm));
}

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
  if (const char* v = std::getenv("PROGRAMDATA"); v != nullptr && *v != '\0') return std::string(v);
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
  const char* root = std::getenv("PLENX_HOST_ROOT");
  return internal::CleanPath(std::string(root != nullptr && *root != '\0' ? root : "/") + "/" +
                             std::string(absolute));
}

core::Result<std::string> ReadFileToBytes(const std::string& filePath) {
  UniqueFd fd(OpenWide(filePath, _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (fd.Get() < 0) return core::Fail(core::SysError("open", filePath, errno));
  // Files read here hold keys: a buffer outgrown is wiped before it is freed.
  struct _stat64 st{};
  const size_t hint = ::_fstat64(fd.Get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string out(hint + 1, '\0');
  size_t len = 0;
  while (true) {
    if (len == out.size()) {
      std::string bigger(out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), len);
      core::Wipe(out);
      out.swap(bigger);
    }
    const size_t room = out.size() - len;
    const int n = ::_read(fd.Get(), out.data() + len, room > 1u << 30 ? 1u << 30 : static_cast<unsigned>(room));
    if (n < 0) {
      core::Wipe(out);
      return core::Fail(core::SysError("read", filePath, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

namespace {

core::Status writeAll(int fd, std::string_view content, const std::string& filePath) {
  while (!content.empty()) {
    const unsigned chunk = content.size() > 1u << 30 ? 1u << 30 : static_cast<unsigned>(content.size());
    const int n = ::_write(fd, content.data(), chunk);
    if (n < 0) {
      const core::Error cause = core::SysError("write", filePath, errno);
      return core::Fail(core::Wrapf("Failed to write file '{}' ({})", filePath, cause));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

core::Result<std::pair<std::string, UniqueFd>> createTemp(const std::string& filePath, mode_t perm) {
  const size_t slash = filePath.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : filePath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "." + base + ".tmp-";
    for (int i = 0; i < 8; ++i) {
      unsigned int r = 0;
      if (::rand_s(&r) != 0) return core::Fail(core::SysError("rand_s", filePath, errno));
      name += kDigits[r % 36];
    }
    UniqueFd fd(OpenWide(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, perm));
    if (fd.Get() >= 0) return std::pair{std::move(name), std::move(fd)};
    if (errno != EEXIST) return core::Fail(core::SysError("open", filePath, errno));
  }
  return core::Fail(core::SysError("open", filePath + " (temporary)", EEXIST));
}

// A whole rewrite never leaves a half-written file behind: the content goes
// to a new file beside the old one and replaces it. ReplaceFile keeps what
// a truncating open would have kept of the old file (its attributes and
// access list); a file not there yet is simply moved into place.
core::Status replaceFile(const std::string& filePath, std::string_view content, mode_t perm) {
  auto temp = createTemp(filePath, perm);
  if (!temp) return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, temp.error()));
  auto& [name, fd] = *temp;
  core::Status st = writeAll(fd.Get(), content, filePath);
  if (st && ::_commit(fd.Get()) != 0) st = core::Fail(core::SysError("sync", filePath, errno));
  if (st && ::_close(fd.Release()) != 0) st = core::Fail(core::SysError("close", filePath, errno));
  const std::wstring from = core::Widen(name), to = core::Widen(filePath);
  if (st && ::GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (!::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      st = core::Fail(core::LastWinError("rename", filePath));
  } else if (st && !::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = core::Fail(core::LastWinError("rename", filePath));
  }
  if (!st) ::DeleteFileW(from.c_str());
  return st;
}

}  // namespace

core::Status WriteFile(const std::string& filePath, std::string_view content, int flag, mode_t perm) {
  if ((flag & (kOpenCreate | kOpenTruncate | kOpenAppend | kOpenExclusive)) == (kOpenCreate | kOpenTruncate))
    return replaceFile(filePath, content, perm);
  UniqueFd fd(OpenWide(filePath, ToOpenFlags(flag), perm));
  if (fd.Get() < 0) {
    const core::Error cause = core::SysError("open", filePath, errno);
    return core::Fail(core::Wrapf("Failed to open file '{}' ({})", filePath, cause));
  }
  if (auto st = writeAll(fd.Get(), content, filePath); !st) return st;
  if (::_commit(fd.Get()) != 0) return core::Fail(core::SysError("sync", filePath, errno));
  if (::_close(fd.Release()) != 0) return core::Fail(core::SysError("close", filePath, errno));
  return core::Ok();
}

bool IsFileExist(const std::string& path) {
  return ::GetFileAttributesW(core::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirExist(const std::string& path) { return IsFileExist(path); }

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
