// A downloaded package is run only when signed by the publisher's key, if
// one is installed; what it must contain is each platform's check.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "auto_update/auto_update_internal.h"
#include "auto_update/mapped_file.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

// The suffix goes before the query or fragment, so "a.deb?v=1#x" gives "a.deb.sig?v=1#x"; a URL
// with neither just gets it at the end.
std::string signatureUrl(const std::string& url) {
  const size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

// Loads the key, picks the digest from its type, then maps the file and verifies it in one call.
// Each step that fails returns an error, so success is reached only through a verified signature.
// The signature is passed on as raw bytes, not as text to decode.
core::Status checkSignature(const std::string& path, const std::string& signature,
                            const std::string& keyPath) {
  auto pem = utils::ReadFileToBytes(keyPath);
  if (!pem) return core::Fail(pem.error());
  // The BIO reads pem's buffer in place, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return core::Fail(core::Errorf("'{}' holds no PEM public key", keyPath));
  // Stays null for Ed25519, which accepts no separate digest; RSA needs one named.
  const EVP_MD* md = nullptr;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_ED25519:
      break;  // hashes internally
    case EVP_PKEY_RSA:
      md = EVP_sha256();
      break;
    default:
      return core::Fail(core::Errorf("'{}' is neither an Ed25519 nor an RSA key", keyPath));
  }
  MappedFile file(path);
  if (!file.Error().empty()) return core::Fail(core::Error(file.Error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
    return core::Fail("signature check is not available");
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), file.Data(), file.Size());
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on other
  // errors, so testing for non-zero would let an error pass.
  if (ok != 1) return core::Fail(core::Errorf("bad signature for '{}', refused", path));
  return {};
}

}  // namespace auto_update
