// Security descriptors by well-known SIDs only: "Administrators" and
// "SYSTEM" are localised names, their SIDs are not.
#include "utils/folder_acl_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <memory>

#include "core/win32.h"

namespace utils::acl {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
template <typename T>
using LocalPtr = std::unique_ptr<std::remove_pointer_t<T>, LocalFreeDeleter>;

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "";
  LocalPtr<LPWSTR> owned(text);
  return core::Narrow(text);
}

bool trusted(const std::string& sid) { return sid == kSystem || sid == kAdministrators; }

}  // namespace

std::vector<Entry> DataFolderEntries() {
  constexpr uint8_t handedDown = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  return {{kSystem, FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, handedDown},
          {kAdministrators, FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, handedDown}};
}

std::vector<std::string> Wider(const FolderList& list) {
  std::vector<std::string> found;
  if (list.nullDacl) return {"no access list: everyone has full control"};
  // The owner may always read and rewrite the list.
  if (!trusted(list.owner)) found.push_back(fmt::format("owner {}", list.owner.empty() ? "unknown" : list.owner));
  if (!list.isProtected) found.push_back("entries inherited from the parent folder");
  for (const Entry& e : list.entries) {
    if (e.type == ACCESS_DENIED_ACE_TYPE) continue;
    // Allowed entries of other kinds (callback, object) are not ours either.
    if (e.type == ACCESS_ALLOWED_ACE_TYPE && trusted(e.sid)) continue;
    found.push_back(fmt::format("{} allowed {:#x}", e.sid.empty() ? "unknown" : e.sid, e.mask));
  }
  return found;
}

core::Result<FolderList> FromDescriptor(PSECURITY_DESCRIPTOR sd) {
  FolderList out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision))
    return core::Fail(core::LastWinError("GetSecurityDescriptorControl", "access list"));
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) out.owner = sidText(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return core::Fail(core::LastWinError("GetSecurityDescriptorDacl", "access list"));
  if (!present || dacl == nullptr) {
    out.nullDacl = true;
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return core::Fail(core::LastWinError("GetAce", "access list"));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    Entry e;
    e.type = header->AceType;
    e.flags = header->AceFlags;
    // Allowed and denied entries share their layout: mask, then the SID.
    if (e.type == ACCESS_ALLOWED_ACE_TYPE || e.type == ACCESS_DENIED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = a->Mask;
      e.sid = sidText(reinterpret_cast<PSID>(&a->SidStart));
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

core::Result<FolderList> Read(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(core::Widen(path).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("GetNamedSecurityInfo", path, rc));
  LocalPtr<PSECURITY_DESCRIPTOR> owned(sd);
  return FromDescriptor(sd);
}

core::Status Apply(const std::string& path) {
  const auto entries = DataFolderEntries();
  std::vector<LocalPtr<PSID>> sids;
  DWORD size = sizeof(ACL);
  for (const Entry& e : entries) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(core::Widen(e.sid).c_str(), &sid))
      return core::Fail(core::LastWinError("ConvertStringSidToSid", e.sid));
    sids.emplace_back(sid);
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  }
  std::vector<unsigned char> buf(size);
  auto* acl = reinterpret_cast<PACL>(buf.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return core::Fail(core::LastWinError("InitializeAcl", path));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, entries[i].flags, entries[i].mask, sids[i].get()))
      return core::Fail(core::LastWinError("AddAccessAllowedAceEx", path));
  }
  // Administrators (the second entry) is in the service's token as a
  // possible owner: no privilege is needed to name it.
  PSID owner = sids.at(1).get();
  std::wstring wide = core::Widen(path);
  const DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      acl, nullptr);
  if (rc != ERROR_SUCCESS) return core::Fail(core::WinError("SetNamedSecurityInfo", path, rc));
  return core::Ok();
}

}  // namespace utils::acl
