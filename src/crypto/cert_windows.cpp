// Sharing an encrypted data file with the service account: the account's
// file-encryption certificate from the machine's TrustedPeople store is
// added to the file's users.
#include <windows.h>
#include <wincrypt.h>
#include <winefs.h>

#include <memory>
#include <vector>

#include "core/win32.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

#ifndef szOID_EFS_CRYPTO
#define szOID_EFS_CRYPTO "1.3.6.1.4.1.311.10.3.4"  // file encryption
#endif

namespace crypto {
namespace {

struct StoreClose {
  void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

core::Result<Store> openTrustedPeople(bool writeAccess) {
  // The flag selects the machine's own store, not that of the account the process runs as.
  const DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE | (writeAccess ? CERT_STORE_MAXIMUM_ALLOWED_FLAG : 0);
  HCERTSTORE s = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, L"TrustedPeople");
  if (s == nullptr) return core::Fail(core::LastWinError("CertOpenStore", "TrustedPeople"));
  return Store(s);
}

core::Result<std::vector<BYTE>> accountSid(const std::string& user) {
  const std::wstring name = core::Widen(user);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  // The first call fails by design, as it has no buffers to fill and only reports the sizes. A SID
  // size still at 0 means the name was not resolved.
  if (sidSize == 0) return core::Fail(core::LastWinError("LookupAccountName", user));
  std::vector<BYTE> sid(sidSize);
  // The domain name is not used, but the second call needs room for it to succeed.
  std::wstring domain(domainSize, L'\0');
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return core::Fail(core::LastWinError("LookupAccountName", user));
  return sid;
}

// True only when the certificate names file encryption among its usages; one that lists no usages
// does not match.
bool hasEfsUsage(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
  // The call fills this buffer with the structure and the strings it points to, so `usage` is
  // valid only as long as `buf`.
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_EFS_CRYPTO) return true;
  return false;
}

std::wstring commonName(PCCERT_CONTEXT cert) {
  char oid[] = szOID_COMMON_NAME;
  const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  std::wstring out(n, L'\0');
  ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, out.data(), n);
  // The length includes the closing NUL: "svc" is reported as 4 and cut to 3. A missing name is
  // reported as 1 and becomes empty.
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

}  // namespace

const core::Error& ErrCertNotFound() {
  static const core::Error err("cert not found");
  return err;
}

// Resolves the account's SID, then takes the first certificate in the store that has the wanted
// name and usage, and adds the pair to the file's users.
core::Status AddCert(const std::string& path, const std::string& username) {
  auto store = openTrustedPeople(false);
  if (!store) return core::Fail(core::Wrapf("Unable to open cert store ({})", store.error()));
  auto sid = accountSid(username);
  if (!sid) return core::Fail(core::Wrapf("Unable to find cert for '{}' ({})", username, sid.error()));
  // The whole name is compared, case included, so a name given with its domain matches only a
  // certificate that spells it that way.
  const std::wstring wanted = core::Widen(username);
  PCCERT_CONTEXT found = nullptr;
  // Each step frees the context it is given, so certificates that do not match need no release
  // here.
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store->get(), nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store->get(), c)) {
    if (commonName(c) == wanted && hasEfsUsage(c)) {
      // Leaving the loop early skips that release, so the match gets a reference of its own and
      // the loop's is freed by hand.
      found = ::CertDuplicateCertificateContext(c);
      ::CertFreeCertificateContext(c);
      break;
    }
  }
  if (found == nullptr) return core::Fail(core::Wrapf("Unable to find cert for '{}' ({})", username, ErrCertNotFound()));
  // The blob and the entry only point at the certificate's bytes and the SID, so `found` is freed
  // after the call and `sid` stays in scope.
  EFS_CERTIFICATE_BLOB blob{found->dwCertEncodingType, found->cbCertEncoded, found->pbCertEncoded};
  ENCRYPTION_CERTIFICATE entry{sizeof(ENCRYPTION_CERTIFICATE), reinterpret_cast<SID*>(sid->data()), &blob};
  PENCRYPTION_CERTIFICATE entries[] = {&entry};
  ENCRYPTION_CERTIFICATE_LIST list{1, entries};
  const std::wstring wide = core::Widen(path);
  const DWORD rc = ::AddUsersToEncryptedFile(wide.c_str(), &list);
  ::CertFreeCertificateContext(found);
  if (rc != ERROR_SUCCESS)
    return core::Fail(core::Wrapf("Add cert failed({}, {})", rc, core::WinError("AddUsersToEncryptedFile", path, rc)));
  return core::Ok();
}

}  // namespace crypto
