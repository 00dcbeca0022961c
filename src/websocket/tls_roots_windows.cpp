// The system's roots are the machine's ROOT certificate store. OpenSSL's
// default paths are read first, so SSL_CERT_FILE and SSL_CERT_DIR still add
// roots as on Linux (the built-in default file does not exist here).
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/win32.h"
#include "websocket/connection_internal.h"

namespace websocket {

core::Status loadSystemRoots(ssl_ctx_st* tls) {
  if (auto st = loadDefaultRoots(tls); !st) return st;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return core::Fail(core::Wrapf("tls: load system roots: {}", core::LastWinError("CertOpenSystemStore", "ROOT")));
  X509_STORE* into = SSL_CTX_get_cert_store(tls);
  const CERT_CONTEXT* c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    // A certificate OpenSSL cannot read, or one already there, is skipped:
    // one odd entry must not cost the others.
    if (x) {
      X509_STORE_add_cert(into, x);
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
  ERR_clear_error();
  return core::Ok();
}

}  // namespace websocket
