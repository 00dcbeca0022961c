// The OS side of the stores' files on Windows: a new store is created with
// a protected access list for its owner (and the system), side files take
// the store's list, and a new verifier store is shared with the service
// account through its encryption certificate and an access entry.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/account_name.h"
#include "core/win32.h"
#include "crypto/crypto.h"
#include "db/base_db.h"
#include "db/share.h"

namespace db::fileops {

namespace {

constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};
// Full access for the owner and the system account; nothing inherited.
constexpr const wchar_t* kOwnerOnly = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)";

void removeSideFiles(const std::string& path) {
  for (const char* suffix : kSideSuffixes) {
    const std::string side = path + suffix;
    if (!::DeleteFileW(core::Widen(side).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      LOG_WARN(Log(), "Unable to remove '{}' ({})", side, core::LastWinError("DeleteFile", side));
    }
  }
}

}  // namespace

bool Exists(const std::string& path) {
  return ::GetFileAttributesW(core::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

core::Status CreateOwnerOnlyFile(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1, &sd, nullptr))
    return core::Fail(core::LastWinError("ConvertStringSecurityDescriptor", path));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateFileW(core::Widen(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_EXISTS) return core::Ok();
    return core::Fail(core::WinError("CreateFile", path, err));
  }
  ::CloseHandle(h);
  return core::Ok();
}

void RemoveWithSideFiles(const std::string& path) {
  ::DeleteFileW(core::Widen(path).c_str());
  removeSideFiles(path);
}

core::Status SyncSideFileAccess(const std::string& path) {
  // SQLite creates side files with the folder's inherited list; they hold
  // the same rows as the store, so they get the store's own list.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(core::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("GetNamedSecurityInfo", path, rc));
  core::Status result;
  for (const char* suffix : kSideSuffixes) {
    const std::string side = path + suffix;
    if (!Exists(side)) continue;
    std::wstring wide = core::Widen(side);
    const DWORD set = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS && result) result = core::Fail(core::WinError("SetNamedSecurityInfo", side, set));
  }
  ::LocalFree(sd);
  return result;
}

core::Status ShareFolderForWal(const std::string& path) {
  const std::string account(core::kServiceAccount);
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto st = Share().AddCert(dir, account); !st) return st;
  // A reader in WAL mode creates -wal and -shm when they are missing: it
  // needs to write the folder, and the side files made there inherit the
  // entry (inheritance to files and folders).
  if (auto st = Share().ApplyACL(dir, false, true,
                                 {crypto::GrantName(crypto::kGenericRead | crypto::kGenericWrite, account)});
      !st)
    return st;
  crypto::ExplicitAccess enter = crypto::GrantName(crypto::kGenericExecute, account);
  enter.Inheritance = 0;  // the folder only
  return Share().ApplyACL(dir, false, true, {enter});
}

}  // namespace db::fileops
