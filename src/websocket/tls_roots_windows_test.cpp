/*
 * Loads the system roots into a fresh TLS context, then walks the Windows ROOT store and expects
 * each certificate OpenSSL can parse there to be in that context.
 */
#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "websocket/connection_internal.h"

namespace websocket {
namespace {

TEST(SystemRootsWindows, EveryRootOfTheMachineStoreIsTrusted) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(loadSystemRoots(ctx.get()));
  // The returned stack holds its own certificate references, hence sk_X509_pop_free below.
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx.get()));

  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(store, nullptr);
  int roots = 0, missing = 0;
  const CERT_CONTEXT* c = nullptr;
  // Each call frees the context passed in, so running to null leaves none to release.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    ++roots;
    bool found = false;
    for (int i = 0; i < sk_X509_num(all) && !found; ++i) found = X509_cmp(sk_X509_value(all, i), x) == 0;
    if (!found) ++missing;
    X509_free(x);
  }
  CertCloseStore(store, 0);
  sk_X509_pop_free(all, X509_free);
  // Without this, an empty store would pass with missing at 0.
  EXPECT_GT(roots, 0) << "the machine's ROOT store is empty";
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace websocket
