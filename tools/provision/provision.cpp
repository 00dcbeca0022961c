/*
 * Checks the options, collects the device signature, fills the data folder and returns the JSON
 * record that registers the device. The order matters: Provision writes nothing until Validate,
 * the existing-folder test and the signature have passed, and k2 is stored before the private key
 * that is sealed with it. newDeviceKey supplies both halves of the RSA key, the private one for
 * the folder and the public one for the record. A step that fails ends the run with its error, so
 * no record is returned for a partly filled folder.
 */
#include "provision.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cctype>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "crypto/crypto.h"
#include "device_uuid/device_uuid.h"
#include "files.h"
#include "utils/device_status.h"
#include "utils/utils.h"

namespace provision {
namespace {

constexpr const char* kConfigVersion = "3";

std::string opensslError() {
  // Takes the oldest queued error, usually the root cause, and drops the rest so that a later
  // failure does not report a stale one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Wipes a secret string or buffer when leaving scope.
template <typename T>
struct Wipe {
  // Held by reference, so declare the guard after the string it covers: destruction runs in
  // reverse and the bytes are cleared before the string frees them. The size is read at that
  // moment, so the string must not shrink in between.
  T& v;
  ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
};

// As a unique_ptr deleter this frees the key on the early error returns too.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct DeviceKey {
  std::string privateBase64;  // base64 of the PKCS#1 DER private key
  std::string publicPem;      // SubjectPublicKeyInfo PEM
};

core::Result<DeviceKey> newDeviceKey() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  if (!key) return core::Fail(core::Errorf("generate RSA key: {}", opensslError()));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself; it holds the unencrypted private key,
  // hence the clearing free below once the base64 copy is made.
  const int derLen = i2d_PrivateKey(key.get(), &der);  // RSA: PKCS#1 RSAPrivateKey
  if (derLen <= 0) return core::Fail(core::Errorf("encode RSA key: {}", opensslError()));
  DeviceKey out;
  out.privateBase64 = core::Base64Encode(std::span<const uint8_t>(der, static_cast<size_t>(derLen)));
  OPENSSL_clear_free(der, static_cast<size_t>(derLen));

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return core::Fail(core::Errorf("encode public key: {}", opensslError()));
  }
  char* mem = nullptr;
  // mem points into memory the BIO owns, so the text is copied out before bio goes out of scope.
  const long len = BIO_get_mem_data(bio.get(), &mem);
  out.publicPem.assign(mem, static_cast<size_t>(len));
  return out;
}

bool validDomain(std::string_view d) {
  if (d.empty()) return false;
  std::string_view host = d;
  // The last colon separates host from port; without a colon the whole text is the host.
  if (auto colon = d.rfind(':'); colon != std::string_view::npos && d.front() != '[') {
    host = d.substr(0, colon);
    std::string_view port = d.substr(colon + 1);
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The number must use up all the text after the colon: "h:" has no digits, "h:443x" leaves a
    // rest, and "h:70000" parses but exceeds 65535.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return false;
  }
  if (host.empty()) return false;
  // A list of allowed characters keeps out schemes and paths: "h/x" fails at the slash.
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':')) return false;
  }
  return true;
}

}  // namespace

core::Status Validate(const Options& opts) {
  if (opts.tenant.empty()) return core::Fail("tenant is empty");
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be negative
  // and fall under the 0x20 test.
  for (unsigned char c : opts.tenant) {
    if (c < 0x20 || c == 0x7f) return core::Fail("tenant holds a control character");
  }
  if (!validDomain(opts.domain)) return core::Fail(core::Errorf("domain '{}' is not HOST[:PORT]", opts.domain));
  static const char* kWords[] = {
      utils::kStatusNewlyInstalled, utils::kStatusInit,      utils::kStatusRebootNeeded, utils::kStatusStaged,
      utils::kStatusApproved,       utils::kStatusUpdated,   utils::kStatusNonUpdated,   utils::kStatusConsoleRemoved,
      utils::kStatusRemoved,        utils::kStatusSignatureChanged, utils::kStatusUuidDuplicated};
  bool known = false;
  // The match is exact, including case, against the status words the utils module defines.
  for (const char* w : kWords) known = known || opts.status == w;
  if (!known) return core::Fail(core::Errorf("'{}' is not a device status", opts.status));
  // The agent ignores periods below 5 seconds; refuse them here rather than install dead values.
  for (auto [name, v] : {std::pair{"report-status-period", opts.reportStatusPeriod}, {"sync-period", opts.syncPeriod}}) {
    // A period that was not given is skipped; zero and negative values fail here as well.
    if (v && *v < 5) return core::Fail(core::Errorf("--{} must be at least 5 seconds", name));
  }
  return core::Ok();
}

core::Result<std::string> Provision(const Options& opts) {
  if (auto st = Validate(opts); !st) return core::Fail(st.error());
  auto folder = utils::GetDataFolder();
  if (!folder) return core::Fail(folder.error());
  if (utils::IsFileExist(*folder) && !opts.force) {
    return core::Fail(core::Errorf("data folder {} already exists (use --force to provision it again)", *folder));
  }

  // Collected before anything is written: a machine without a usable
  // identity must not end up with a half-made data folder.
  auto signature = device_uuid::CollectDeviceSignature();
  if (!signature) return core::Fail(core::Wrapf("collect device signature: {}", signature.error()));

  // From here on the disk changes. A later failure leaves the folder in place, so the next run
  // needs force to get past the check above.
  for (auto [sub, mode] : {std::pair{"", 0755}, {"log", 0755}, {"data", 0755}}) {
    auto path = utils::GetDataFolder(sub);
    if (!path) return core::Fail(path.error());
    if (auto st = files::MakeDir(*path, mode); !st) return core::Fail(st.error());
  }
  const auto file = [&](std::string_view name) { return *folder + "/" + std::string(name); };

  struct Value {
    const char* name;
    std::string value;
    mode_t mode;
  };
  // Tenant, domain and the periods may be read by other local users; the version and status are
  // for the owner alone.
  std::vector<Value> values = {{"tenant", opts.tenant, 0644},
                               {"domain", opts.domain, 0644},
                               {"config_version", kConfigVersion, 0600},
                               {"device_status", opts.status, 0600}};
  // No file is written for an option that was not given, so its absence means that no value was
  // chosen.
  if (opts.reportStatusPeriod) values.push_back({"report_status_period", std::to_string(*opts.reportStatusPeriod), 0644});
  if (opts.syncPeriod) values.push_back({"2way_sync_period", std::to_string(*opts.syncPeriod), 0644});
  for (const auto& v : values) {
    if (auto st = files::WriteFresh(file(v.name), v.value, v.mode); !st) return core::Fail(st.error());
  }
  // The derived key 2 would be used if this stayed behind from an earlier install.
  files::Remove(file("key2"));

  std::string key2(16, '\0');
  // Covers the error returns below as well as the normal end, where the record already holds its
  // own base64 copy.
  Wipe<std::string> wipeKey2{key2};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key2.data()), static_cast<int>(key2.size())) != 1) {
    return core::Fail(core::Errorf("random key 2: {}", opensslError()));
  }
  // Stored as 16 raw bytes, not text. SetPrivateKey below is handed only the private key, so the
  // key that seals it has to be on disk by then.
  if (auto st = files::WriteFresh(file("k2"), key2, 0600); !st) return core::Fail(st.error());

  auto deviceKey = newDeviceKey();
  if (!deviceKey) return core::Fail(deviceKey.error());
  Wipe<std::string> wipePrivate{deviceKey->privateBase64};
  // Removed first so that the read-back below does not find a key from an earlier run.
  files::Remove(file("private.key"));
  if (auto st = crypto::SetPrivateKey(deviceKey->privateBase64); !st) return core::Fail(st.error());
  auto stored = crypto::GetPrivateKey();
  // Unsealing what was just sealed shows that k2 and private.key belong together before a public
  // key is handed out for registration.
  if (!stored || *stored != deviceKey->privateBase64) return core::Fail("private.key does not read back");
  if (auto st = files::ProtectSecret(file("private.key")); !st) return core::Fail(st.error());
  OPENSSL_cleanse(stored->data(), stored->size());

  files::Remove(file("device_signature"));
  if (auto st = device_uuid::SaveToFile(file("device_signature"), *signature); !st) return core::Fail(st.error());
  if (auto st = files::ProtectSecret(file("device_signature")); !st) return core::Fail(st.error());

  // The ordered type keeps the keys as inserted, where plain json would sort them; the test checks
  // this order.
  nlohmann::ordered_json record;
  record["tenant"] = opts.tenant;
  record["uuid"] = signature->BiosUuid;
  record["public_key"] = deviceKey->publicPem;
  record["key2"] = core::Base64Encode(key2);
  // dump without an indent gives a single line: the line breaks inside the PEM text are escaped as
  // \n, so the caller can end the record with one newline.
  return record.dump();
}

}  // namespace provision
