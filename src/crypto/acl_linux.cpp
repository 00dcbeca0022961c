// Access entries for named accounts as POSIX ACL entries (libacl).
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {
namespace {

// The numbers are those of the Windows ACCESS_MODE values GRANT_ACCESS, SET_ACCESS and
// REVOKE_ACCESS, so an entry means the same on both systems. ApplyACL refuses other modes, such as
// 3 (DENY_ACCESS).
constexpr uint32_t kModeGrant = 1;
constexpr uint32_t kModeSet = 2;
constexpr uint32_t kModeRevoke = 4;

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using Acl = std::unique_ptr<struct __acl_ext, AclFree>;

// Only the generic rights count: read with execute gives r-x, and a mask without a generic bit
// gives an entry with no permissions.
acl_perm_t permsOf(uint32_t mask) {
  acl_perm_t p = 0;
  if (mask & (kGenericRead | kGenericAll)) p |= ACL_READ;
  if (mask & (kGenericWrite | kGenericAll)) p |= ACL_WRITE;
  if (mask & (kGenericExecute | kGenericAll)) p |= ACL_EXECUTE;
  return p;
}

struct Resolved {
  ExplicitAccess entry;
  AccountId id;
};

// Reads errno, so it must be called before anything else can change it.
core::Status aclError(std::string_view op, const std::string& path) {
  return core::Fail(core::SysError(op, path, errno));
}

// The named-user or named-group entry for `id`, or nullptr.
acl_entry_t findEntry(acl_t acl, const AccountId& id) {
  acl_entry_t e;
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) continue;
    if (tag != (id.isUser ? ACL_USER : ACL_GROUP)) continue;
    // The qualifier is an allocated copy, so the id is read out before the copy is freed.
    void* q = acl_get_qualifier(e);
    if (q == nullptr) continue;
    const unsigned qid = id.isUser ? static_cast<unsigned>(*static_cast<uid_t*>(q))
                                   : static_cast<unsigned>(*static_cast<gid_t*>(q));
    acl_free(q);
    // The entry still belongs to `acl` and must not be used after that list is freed.
    if (qid == id.id) return e;
  }
  return nullptr;
}

// Applies the entries in order to the list in memory, so a later entry for an account builds on an
// earlier one. With r-- in place, granting write gives rw-, setting write gives -w-, and revoking
// removes the entry whatever its permissions say.
core::Status merge(Acl& acl, const std::vector<Resolved>& entries, const std::string& path) {
  for (const auto& r : entries) {
    acl_entry_t e = findEntry(acl.get(), r.id);
    if (r.entry.AccessMode == kModeRevoke) {
      // Revoking an account that has no entry counts as done.
      if (e != nullptr && acl_delete_entry(acl.get(), e) != 0) return aclError("acl_delete_entry", path);
      continue;
    }
    acl_permset_t ps;
    if (e == nullptr) {
      // acl_create_entry may move the list and change the pointer. Ownership is given up for the
      // call and taken back before the result is checked, so the list is freed once on either
      // path.
      acl_t raw = acl.release();
      const int rc = acl_create_entry(&raw, &e);
      acl.reset(raw);
      if (rc != 0) return aclError("acl_create_entry", path);
      if (acl_set_tag_type(e, r.id.isUser ? ACL_USER : ACL_GROUP) != 0) return aclError("acl_set_tag_type", path);
      // uid_t and gid_t have the same size on Linux, so one variable serves both tags.
      const uid_t qid = r.id.id;
      if (acl_set_qualifier(e, &qid) != 0) return aclError("acl_set_qualifier", path);
      if (acl_get_permset(e, &ps) != 0 || acl_clear_perms(ps) != 0) return aclError("acl_get_permset", path);
    } else if (acl_get_permset(e, &ps) != 0) {
      return aclError("acl_get_permset", path);
    }
    // Set drops the old permissions first; grant skips this and keeps them.
    if (r.entry.AccessMode == kModeSet && acl_clear_perms(ps) != 0) return aclError("acl_clear_perms", path);
    const acl_perm_t perms = permsOf(r.entry.AccessPermissions);
    for (acl_perm_t bit : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
      if ((perms & bit) && acl_add_perm(ps, bit) != 0) return aclError("acl_add_perm", path);
    }
    if (acl_set_permset(e, ps) != 0) return aclError("acl_set_permset", path);
  }
  // Named entries need a mask entry, which caps what they and the owning group get. It is computed
  // as the union of their permissions: r-- for the group and rw- for a named user give rw-. The
  // call may add an entry, hence the same hand-over of the pointer.
  acl_t raw = acl.release();
  const int rc = acl_calc_mask(&raw);
  acl.reset(raw);
  if (rc != 0) return aclError("acl_calc_mask", path);
  if (acl_valid(acl.get()) != 0) return core::Fail(core::Errorf("invalid access list for {}", path));
  return core::Ok();
}

}  // namespace

ExplicitAccess GrantName(uint32_t accessPermissions, const std::string& name) {
  return ExplicitAccess{accessPermissions, kModeGrant, 3, name};
}

// POSIX ACLs have no protected/unprotected list: a file always takes its
// folder's default ACL at creation and never later, so `inherit` changes
// nothing here. An entry that asks for inheritance on a folder is also
// written to the folder's default ACL.
core::Status ApplyACL(const std::string& name, bool replace, bool /*inherit*/,
                      const std::vector<ExplicitAccess>& entries) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return aclError("stat", name);

  // Every name is resolved before the file is touched, so an unknown account or mode leaves its
  // access list as it was.
  std::vector<Resolved> resolved;
  std::vector<Resolved> inheritable;
  for (const auto& e : entries) {
    if (e.AccessMode != kModeGrant && e.AccessMode != kModeSet && e.AccessMode != kModeRevoke) {
      return core::Fail(core::Errorf("unsupported access mode {} for '{}'", e.AccessMode, e.TrusteeName));
    }
    auto id = LookupAccount(e.TrusteeName, false);
    if (!id) return core::Fail(id.error());
    if (!*id) return core::Fail(core::Errorf("No mapping between account names and security IDs was done: '{}'",
                                             e.TrusteeName));
    resolved.push_back({e, **id});
    // Only folders have a default ACL; on a plain file the inheritance request has no effect.
    if (S_ISDIR(st.st_mode) && e.Inheritance != 0) inheritable.push_back({e, **id});
  }

  // Replacing keeps only the owner's own bits besides the new entries.
  Acl access(replace ? acl_from_mode(st.st_mode & 0700) : acl_get_file(name.c_str(), ACL_TYPE_ACCESS));
  if (!access) return aclError("acl_get_file", name);
  if (auto s = merge(access, resolved, name); !s) return s;
  if (acl_set_file(name.c_str(), ACL_TYPE_ACCESS, access.get()) != 0) return aclError("acl_set_file", name);

  if (!inheritable.empty()) {
    Acl def(acl_get_file(name.c_str(), ACL_TYPE_DEFAULT));
    if (!def) return aclError("acl_get_file", name);
    // A folder without a default ACL yields an empty list, which lacks the owner, group and other
    // entries a valid one needs. They are taken from the mode: for 0750 they are rwx, r-x and ---,
    // or rwx, --- and --- when replacing.
    if (replace || acl_entries(def.get()) == 0) def.reset(acl_from_mode(replace ? (st.st_mode & 0700) : st.st_mode));
    if (!def) return aclError("acl_from_mode", name);
    if (auto s = merge(def, inheritable, name); !s) return s;
    if (acl_set_file(name.c_str(), ACL_TYPE_DEFAULT, def.get()) != 0) return aclError("acl_set_file", name);
  }
  return core::Ok();
}

}  // namespace crypto
