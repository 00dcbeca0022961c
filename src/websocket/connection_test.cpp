// What the connection does before and without dialling; the dialling
// itself is tested against the cloud simulator in connection_linux_test.cpp.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base64.h"
#include "test_support/test_support.h"
#include "websocket/connection.h"
#include "websocket/connection_internal.h"

namespace websocket {
namespace {

TEST(ClientInfoHeader, KeyOrderWithoutBlanks) {
  auto h = getClientInfoHeader("U-1", "T<&>");
  ASSERT_TRUE(h);
  EXPECT_EQ(core::AsText(core::Base64Decode(*h).value()),
            R"({"tenant":"T\u003c\u0026\u003e","role":"device","uuid":"U-1"})");
}

TEST(GetConnectionErrors, FailBeforeDialling) {
  // No listener is needed: each of these fails while the request is built.
  auto badAddr = GetConnection("u", "t", "bad host", "AAAA");
  ASSERT_FALSE(badAddr);
  EXPECT_NE(badAddr.error().Message().find("invalid character"), std::string::npos) << badAddr.error().Message();
  auto pemKey = GetConnection("u", "t", "127.0.0.1:1", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n");
  ASSERT_FALSE(pemKey);
  EXPECT_TRUE(pemKey.error().Message().starts_with("private key decode error: ")) << pemKey.error().Message();
}

TEST(ProxyForHost, NoProxyRules) {
  // Windows does not tell the two spellings apart, Linux does.
  testsupport::ScopedEnv lowerProxy("https_proxy", std::nullopt);
  testsupport::ScopedEnv lowerNo("no_proxy", std::nullopt);
  std::optional<testsupport::ScopedEnv> proxy;
  proxy.emplace("HTTPS_PROXY", "http://proxy:3128");
  struct Case {
    const char* noProxy;
    const char* host;
    const char* hostPort;
    bool proxied;
  } cases[] = {
      {"", "cloud.example.com", "cloud.example.com", true},
      {"*", "cloud.example.com", "cloud.example.com", false},
      {"example.com", "cloud.example.com", "cloud.example.com", false},
      {".example.com", "cloud.example.com", "cloud.example.com", false},
      {"example.com", "badexample.com", "badexample.com", true},
      {"cloud.example.com:8443", "cloud.example.com", "cloud.example.com:8443", false},
      {"cloud.example.com:8443", "cloud.example.com", "cloud.example.com", true},
      {" other.org , CLOUD.example.com", "cloud.example.com", "cloud.example.com", false},
      {"::1", "::1", "[::1]:443", false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv noProxy("NO_PROXY", std::string(c.noProxy));
    EXPECT_EQ(ProxyForHost(c.host, c.hostPort).has_value(), c.proxied) << c.noProxy << " / " << c.hostPort;
  }
  proxy.reset();
  testsupport::ScopedEnv noProxy("NO_PROXY", std::nullopt);
  EXPECT_FALSE(ProxyForHost("cloud.example.com", "cloud.example.com"));
}

// A self-signed certificate, as a root a CA file would hold.
X509* newRoot() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Root"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return x;
}

bool holds(SSL_CTX* ctx, X509* cert) {
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx));
  bool found = false;
  for (int i = 0; i < sk_X509_num(all); ++i) found = found || X509_cmp(sk_X509_value(all, i), cert) == 0;
  sk_X509_pop_free(all, X509_free);
  return found;
}

TEST(SystemRoots, CertFileFromTheEnvironmentIsTrustedToo) {
  testsupport::TempDir dir;
  std::unique_ptr<X509, decltype(&X509_free)> root(newRoot(), X509_free);
  const auto file = dir / "root.pem";
  {
    BIO* out = BIO_new_file(file.string().c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_bio_X509(out, root.get());
    BIO_free(out);
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> without(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(loadSystemRoots(without.get()));
  EXPECT_FALSE(holds(without.get(), root.get()));

  testsupport::ScopedEnv certFile("SSL_CERT_FILE", file.string());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> with(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(loadSystemRoots(with.get()));
  EXPECT_TRUE(holds(with.get(), root.get()));
}

}  // namespace
}  // namespace websocket
