#pragma once
// Fresh RSA keys for the tests that sign or present a device key
// (library test_support_rsa, which brings OpenSSL).
#include <string>

namespace testsupport {

// A fresh 2048-bit RSA key in the forms the agent and its peers use.
struct RsaKey {
  std::string privateDerB64;  // base64 of the PKCS#1 DER private key
  std::string privatePem;     // PKCS#1 PEM
  std::string publicPem;      // SubjectPublicKeyInfo PEM
};
RsaKey NewRsaKey();

}  // namespace testsupport
