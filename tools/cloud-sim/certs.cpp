/*
 * Makes a small certificate authority and a loopback server certificate with OpenSSL and keeps
 * them as PEM files in one folder. LoadOrCreateCerts first looks for a full set and returns its
 * paths; otherwise it generates two keys, has makeCert sign the CA with its own key and the server
 * certificate with the CA's, and writes all four files. The CA must come first, because the server
 * certificate takes its issuer name and authority key identifier from it. OpenSSL objects are held
 * in unique_ptr, so the early error returns free them.
 */
#include "certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/os.h"

namespace cloudsim {
namespace {

namespace fs = std::filesystem;

// One deleter serves several OpenSSL types: unique_ptr calls the overload that fits its pointer.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reports the oldest entry of OpenSSL's error queue, or "unknown" when the queue is empty. The
// rest is cleared so that a later failure doesn't show a stale reason.
core::Error sslError(std::string_view what) {
  char buf[256] = "unknown";
  if (auto code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return core::Errorf("{}: {}", what, buf);
}

// The mode given to open is cut by the umask and applies only to a file it creates; fchmod sets
// the exact mode on an existing file too.
core::Status writeFile(const fs::path& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(core::SysError("open", path.string(), errno));
  ::fchmod(fd, mode);
  if (auto st = core::WriteAll(fd, data, path.string()); !st) {
    ::close(fd);
    return st;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::Fail(core::SysError("close", path.string(), errno));
  return core::Ok();
}

// Runs the writer on a memory BIO. The data pointer belongs to the BIO, so the text is copied out
// before the BIO is freed.
std::string pem(auto writer) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  writer(bio.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them. X509_add_ext stores a copy, so ext is still freed here.
core::Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return core::Fail(sslError("certificate extension"));
  return core::Ok();
}

// A null issuer makes the certificate self-signed: subject and issuer names are then the same, and
// key signs it.
core::Result<CertPtr> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                               bool ca) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes as a positive DER integer: a first byte of
  // 0xff becomes 0x7f and needs no leading zero byte.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("plenx-cloud-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    if (auto s = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"); !s) return core::Fail(s.error());
    if (auto s = addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"); !s) return core::Fail(s.error());
    // Hashes the public key, which must already be set. The server certificate's authority key
    // identifier is copied from this extension.
    if (auto s = addExt(cert.get(), signer, NID_subject_key_identifier, "hash"); !s) return core::Fail(s.error());
  } else {
    if (auto s = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"); !s) return core::Fail(s.error());
    if (auto s = addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature"); !s) return core::Fail(s.error());
    if (auto s = addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth"); !s) return core::Fail(s.error());
    if (auto s = addExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"); !s)
      return core::Fail(s.error());
    if (auto s = addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always"); !s) return core::Fail(s.error());
  }
  // Signing comes last, since the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
    return core::Fail(sslError("sign certificate"));
  return cert;
}

}  // namespace

core::Result<CertFiles> LoadOrCreateCerts(const std::string& dirText) {
  fs::path dir(dirText);
  CertFiles files{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  fs::path caKeyPath = dir / "ca.key";
  std::error_code ec;
  // A partial set counts as none, because a server certificate is of use only with the CA that
  // signed it.
  if (fs::exists(files.caCert, ec) && fs::exists(files.serverCert, ec) && fs::exists(files.serverKey, ec) &&
      fs::exists(caKeyPath, ec))
    return files;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::Errorf("create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);

  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return core::Fail(sslError("generate key"));
  auto ca = makeCert(caKey.get(), "plenx-cloud-sim CA", nullptr, nullptr, true);
  if (!ca) return core::Fail(ca.error());
  auto server = makeCert(serverKey.get(), "localhost", ca->get(), caKey.get(), false);
  if (!server) return core::Fail(server.error());

  auto keyPem = [](EVP_PKEY* k) {
    return pem([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  };
  auto certPem = [](X509* c) { return pem([c](BIO* b) { PEM_write_bio_X509(b, c); }); };
  // ca.pem is written last: in a new folder, a failure before it leaves the set incomplete, and
  // the next call makes all four again.
  for (auto [path, data, mode] :
       {std::tuple{caKeyPath.string(), keyPem(caKey.get()), mode_t{0600}},
        std::tuple{files.serverKey, keyPem(serverKey.get()), mode_t{0600}},
        std::tuple{files.serverCert, certPem(server->get()), mode_t{0644}},
        std::tuple{files.caCert, certPem(ca->get()), mode_t{0644}}}) {
    if (auto s = writeFile(path, data, mode); !s) return core::Fail(s.error());
  }
  return files;
}

}  // namespace cloudsim
