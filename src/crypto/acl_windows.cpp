// Access entries for named accounts as the file's discretionary access
// list (SetEntriesInAcl, SetNamedSecurityInfo).
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "core/win32.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {

ExplicitAccess GrantName(uint32_t accessPermissions, const std::string& name) {
  // 1 is GRANT_ACCESS, and 3 makes both subfolders and files inherit the entry.
  return ExplicitAccess{accessPermissions, 1, 3, name};
}

core::Status ApplyACL(const std::string& name, bool replace, bool inherit, const std::vector<ExplicitAccess>& entries) {
  std::wstring path = core::Widen(name);
  // Stays null when replacing, and SetEntriesInAcl then builds the list from the new entries
  // alone.
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!replace) {
    // `current` points into the descriptor `sd`, so `sd` may be freed only after the merge has
    // read it.
    const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &current, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("GetNamedSecurityInfo", name, rc));
    // A null list grants everyone full access. Merged as it is, it would become a list of the new
    // entries alone, so it is reported as an error.
    if (current == nullptr) {
      ::LocalFree(sd);
      return core::Fail(core::WinError("GetNamedSecurityInfo", name, ERROR_NOT_FOUND));
    }
  }
  std::vector<std::wstring> trustees;
  // The entries below point into these strings. Without the reserve, growth would move them and
  // leave the pointers dangling.
  trustees.reserve(entries.size());
  std::vector<EXPLICIT_ACCESS_W> list(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    trustees.push_back(core::Widen(entries[i].TrusteeName));
    EXPLICIT_ACCESS_W& e = list[i];
    e.grfAccessPermissions = entries[i].AccessPermissions;
    e.grfAccessMode = static_cast<ACCESS_MODE>(entries[i].AccessMode);
    e.grfInheritance = entries[i].Inheritance;
    e.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    e.Trustee.ptstrName = trustees.back().data();
  }
  PACL merged = nullptr;
  const DWORD rc = ::SetEntriesInAclW(static_cast<ULONG>(list.size()), list.data(), current, &merged);
  if (sd != nullptr) ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("SetEntriesInAcl", name, rc));
  // The unprotected flag lets entries inherited from the parent folder apply; the protected flag
  // shuts them out.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | (inherit ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD set = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, nullptr, nullptr, merged, nullptr);
  ::LocalFree(merged);
  if (set != ERROR_SUCCESS) return core::Fail(core::WinError("SetNamedSecurityInfo", name, set));
  return core::Ok();
}

}  // namespace crypto
