/*
 * Generates an RSA key with OpenSSL and serialises it through one encoder helper into the text
 * forms tests need. A failed generation fails the test and yields empty strings.
 */
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>

#include "core/base64.h"
#include "test_support/rsa_key.h"

namespace testsupport {
namespace {

std::string encode(EVP_PKEY* key, int selection, const char* format, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr), OSSL_ENCODER_CTX_free);
  // With a null data pointer the encoder allocates the buffer itself, so it is freed here after
  // the copy. The copy goes by length because DER may contain zero bytes.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return {};
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

}  // namespace

RsaKey NewRsaKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(EVP_RSA_gen(2048), EVP_PKEY_free);
  EXPECT_NE(k, nullptr);
  if (!k) return {};
  return {core::Base64Encode(encode(k.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific")),
          encode(k.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific"),
          encode(k.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo")};
}

}  // namespace testsupport
