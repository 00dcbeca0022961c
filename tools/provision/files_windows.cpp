// Windows keeps access in lists, not modes: the data folder, the secrets in
// it and the registration file get a protected list (full control for the
// system and the Administrators, nothing inherited from above), written in
// SDDL with well-known SIDs so no account name has to resolve.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/win32.h"
#include "files.h"
#include "utils/utils.h"

namespace provision::files {
namespace {

constexpr const wchar_t* kSecretFile = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The same for the folder, handed down to the files and folders made in it.
constexpr const wchar_t* kProtectedFolder = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Sets the list on the open handle when there is one, else on the path.
core::Status applyList(const std::string& path, const wchar_t* sddl, HANDLE handle = nullptr) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return core::Fail(core::LastWinError("ConvertStringSecurityDescriptor", path));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  std::wstring wide = core::Widen(path);
  const DWORD rc = handle != nullptr
                       ? ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr)
                       : ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("SetSecurityInfo", path, rc));
  return core::Ok();
}

}  // namespace

core::Status WriteFresh(const std::string& path, std::string_view content, mode_t mode) {
  if (!::DeleteFileW(core::Widen(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return core::Fail(core::LastWinError("DeleteFile", path));
  // Made in the protected data folder, the file starts with its list.
  if (auto st = utils::WriteFile(path, content, utils::kWriteFlags, mode); !st) return st;
  if ((mode & 077) == 0) return applyList(path, kSecretFile);
  return core::Ok();
}

core::Status MakeDir(const std::string& path, mode_t) {
  // Every folder made here gets the list, the vendor folder above the data
  // folder too: ProgramData's own lets users create folders and files.
  std::vector<std::filesystem::path> made;
  for (std::filesystem::path p = core::Widen(path); !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  std::filesystem::create_directories(core::Widen(path), ec);
  if (ec) return core::Fail(core::SysError("mkdir", path, ec.value()));
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (auto s = applyList(core::Narrow(it->wstring()), kProtectedFolder); !s) return s;
  return core::Ok();
}

void Remove(const std::string& path) { ::DeleteFileW(core::Widen(path).c_str()); }

core::Status ProtectSecret(const std::string& path) { return applyList(path, kSecretFile); }

int KeepStdoutForRecord() {
  const int fd = ::_dup(1);
  if (fd < 0 || ::_dup2(2, 1) < 0) return -1;
  ::_setmode(fd, _O_BINARY);  // the record byte for byte, no CR added
  return fd;
}

core::Result<int> OpenRecordFile(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecretFile, SDDL_REVISION_1, &sd, nullptr))
    return core::Fail(core::LastWinError("ConvertStringSecurityDescriptor", path));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateFileW(core::Widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, 0, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(core::WinError("CreateFile", path, err));
  // A file that was there keeps its old list through CREATE_ALWAYS.
  if (auto st = applyList(path, kSecretFile, h); !st) {
    ::CloseHandle(h);
    return core::Fail(st.error());
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return core::Fail(core::SysError("_open_osfhandle", path, errno));
  }
  return fd;
}

long ReadStdin(char* p, size_t n) {
  ::_setmode(0, _O_BINARY);
  return ::_read(0, p, static_cast<unsigned>(n > 1u << 20 ? 1u << 20 : n));
}

void Close(int fd) { ::_close(fd); }

}  // namespace provision::files
