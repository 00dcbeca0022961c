/*
 * Seals and opens data with AES-GCM and handles the keys for it. Sealed data is a 12-byte nonce,
 * the ciphertext and a 16-byte tag, in that order. Key 2, read from a file or derived from the
 * system volume's UUID, seals the private key file and opens the wrapped master key.
 * DecryptMasterKey puts the master key into the process-wide Protector, which MasterDecrypt and
 * NewMasterSealedRandomKey then draw on, so it has to come first.
 */
#include "crypto/crypto.h"

#include "core/wipe.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/internal.h"
#include "system/system.h"
#include "utils/utils.h"

namespace crypto {

PLENX_COMPONENT_LOGGER(Log, "lib_crypto")

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Fixed parts of the derived key 2; every installation that must read the
// files of another uses the same values.
constexpr std::string_view kKey2Prefix = "PlenxIdentityAgent-key2-";
constexpr std::string_view kKey2Suffix = "-40917263";
// These catch an edit that changes a length or a joining dash. Any changed byte derives a
// different key 2, which cannot open what the old one sealed.
static_assert(kKey2Prefix.size() == 24 && kKey2Prefix.back() == '-');
static_assert(kKey2Suffix.size() == 9 && kKey2Suffix.front() == '-');

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest error in this thread's OpenSSL queue and drops the rest, so a later failure
// does not report a stale one.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The key's length alone picks the variant: 16 bytes give AES-128, 32 give AES-256. Other lengths
// are an error, and MasterDecrypt relies on that for the empty key.
core::Result<const EVP_CIPHER*> newCipher(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default:
    {
      const core::Error cause = core::Errorf("invalid key size {}", keyLen);
      return core::Fail(core::Wrapf("Failed to new cipher ({})", cause));
    }
  }
}

// Initialises in two steps, because the nonce length has to be set after the cipher is chosen and
// before key and nonce are loaded. `nonce` must point to kNonceSize bytes.
core::Result<CipherCtx> newGcm(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce,
                               bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto fail = [] {
    const core::Error cause(opensslError());
    return core::Fail(core::Wrapf("Failed to new GCM ({})", cause));
  };
  if (!ctx) return fail();
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) return fail();
  const int keyed = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce)
                            : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce);
  if (keyed != 1) return fail();
  return ctx;
}

std::string dataFile(std::string_view name) {
  auto path = utils::GetDataFolder(name);
  // An unresolved folder leaves the path empty, so every use fails as a file error.
  return path ? *path : std::string();
}

using core::WipeOnExit;

}  // namespace

core::Result<core::Bytes> Encrypt(std::span<const uint8_t> input, std::span<const uint8_t> key) {
  auto cipher = newCipher(key.size());
  if (!cipher) return core::Fail(cipher.error());
  // Sized for the whole layout up front: 5 bytes of input give 12 + 5 + 16 = 33.
  core::Bytes out(kNonceSize + input.size() + kTagSize);
  // Drawn anew for each call, since GCM breaks down when a nonce repeats under the same key.
  if (RAND_bytes(out.data(), kNonceSize) != 1) {
    return core::Fail(core::Errorf("read random nonce: {}", opensslError()));
  }
  auto ctx = newGcm(*cipher, key, out.data(), true);
  if (!ctx) return core::Fail(ctx.error());
  int len = 0;
  // Empty input skips the update and yields just nonce and tag, 28 bytes, which Decrypt accepts.
  if (!input.empty() &&
      EVP_EncryptUpdate(ctx->get(), out.data() + kNonceSize, &len, input.data(), static_cast<int>(input.size())) != 1) {
    return core::Fail(core::Errorf("encrypt: {}", opensslError()));
  }
  int fin = 0;
  // GCM pads nothing, so Final adds no bytes, but the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + input.size()) != 1) {
    return core::Fail(core::Errorf("encrypt: {}", opensslError()));
  }
  return out;
}

core::Result<core::Bytes> Decrypt(std::span<const uint8_t> input, std::span<const uint8_t> key) {
  auto cipher = newCipher(key.size());
  if (!cipher) return core::Fail(cipher.error());
  // Has to precede newGcm, which reads the nonce from the first 12 bytes.
  if (input.size() < kNonceSize) {
    const core::Error cause("ciphertext too short");
    return core::Fail(core::Wrapf("Failed to decrypt ({})", cause));
  }
  auto ctx = newGcm(*cipher, key, input.data(), false);
  if (!ctx) return core::Fail(ctx.error());
  // Gives a missing tag, a wrong key and altered data the same message, and empties the OpenSSL
  // queue so the failure does not turn up in a later opensslError.
  const auto authFailed = [] {
    ERR_clear_error();
    const core::Error cause("message authentication failed");
    return core::Fail(core::Wrapf("Failed to decrypt ({})", cause));
  };
  if (input.size() < kNonceSize + kTagSize) return authFailed();
  const size_t n = input.size() - kNonceSize - kTagSize;
  core::Bytes plain(n);
  int len = 0;
  // What this writes to `plain` is unverified until Final has compared the tag.
  if (n > 0 && EVP_DecryptUpdate(ctx->get(), plain.data(), &len, input.data() + kNonceSize, static_cast<int>(n)) != 1) {
    return authFailed();
  }
  core::Bytes tag(input.end() - kTagSize, input.end());
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &fin) != 1) {
    // Plaintext that failed the tag check is wiped before its memory is freed.
    core::Wipe(plain.data(), plain.size());
    return authFailed();
  }
  return plain;
}

// An existing k2 file wins and its bytes are returned as they are; a length newCipher does not
// know fails later, in Encrypt or Decrypt. Without the file the key is the MD5 of prefix, UUID and
// suffix, so the same volume gives the same key every time. The caller owns the copy and wipes it.
core::Result<core::Bytes> GetKey2() {
  const std::string key2Path = dataFile("k2");
  if (utils::IsFileExist(key2Path)) {
    auto content = utils::ReadFileToBytes(key2Path);
    if (!content) return core::Fail(content.error());
    // A raw key: keep it readable by its owner alone, whoever wrote it.
    struct stat st {};
    if (::stat(key2Path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(key2Path.c_str(), 0600) != 0) {
      LOG_WARN(Log(), "Unable to restrict the mode of {}", key2Path);
    }
    core::Bytes key(content->begin(), content->end());
    core::Wipe(content->data(), content->size());
    return key;
  }
  auto uuid = sys::Manager().GetSystemVolumeUuid();
  if (!uuid) {
    LOG_ERROR(Log(), "GetSystemVolumeUuid failed, {}", uuid.error());
    return core::Fail(uuid.error());
  }
  std::string material;
  // Reserving the full length keeps the appends from reallocating, which would leave an unwiped
  // piece of the material in freed memory.
  material.reserve(kKey2Prefix.size() + uuid->size() + kKey2Suffix.size());
  material.append(kKey2Prefix).append(*uuid).append(kKey2Suffix);
  // MD5's 16 bytes make this an AES-128 key.
  core::Bytes key(16);
  unsigned int len = 0;
  const bool ok = EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_md5(), nullptr) == 1 && len == 16;
  core::Wipe(material.data(), material.size());
  if (!ok) return core::Fail(core::Errorf("derive key 2: {}", opensslError()));
  return key;
}

core::Status SetPrivateKey(const std::string& privateKey) {
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  // Declared before the first use of the key, so each return below wipes it, failures included.
  WipeOnExit wipe{*key};
  auto sealed = Encrypt(core::AsBytes(privateKey), *key);
  if (!sealed) return core::Fail(sealed.error());
  const std::string path = dataFile("private.key");
  // O_CREAT's mode only applies to a new file; an existing one is narrowed first.
  if (utils::IsFileExist(path)) (void)::chmod(path.c_str(), 0600);
  return utils::WriteFile(path, core::AsText(*sealed), utils::kWriteFlags, 0600);
}

// Reverses SetPrivateKey. The decrypted bytes are wiped once copied, but the returned text is a
// plain string left to the caller.
core::Result<std::string> GetPrivateKey() {
  auto sealed = utils::ReadFileToBytes(dataFile("private.key"));
  if (!sealed) return core::Fail(sealed.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  WipeOnExit wipe{*key};
  auto plain = Decrypt(core::AsBytes(*sealed), *key);
  if (!plain) return core::Fail(plain.error());
  std::string text(plain->begin(), plain->end());
  core::Wipe(plain->data(), plain->size());
  return text;
}

// Built on first use, and once only even when several threads get here together.
Protector& MasterProtector() {
  static Protector instance;
  return instance;
}

void ResetMasterProtectorForTest() { MasterProtector().DestroyProtector(); }

// Undoes base64, then the seal under key 2. The stored master key is touched only when both
// succeed, so bad input leaves the previous one in place.
core::Status DecryptMasterKey(const std::string& encryptedMasterKeyString) {
  auto wrapped = core::Base64Decode(encryptedMasterKeyString);
  if (!wrapped) return core::Fail(wrapped.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  WipeOnExit wipe{*key};
  auto plain = Decrypt(*wrapped, *key);
  if (!plain) return core::Fail(plain.error());
  WipeOnExit wipePlain{*plain};
  return MasterProtector().Set(*plain);
}

// Decrypts inside the Use callback, the one place where the master key is readable, and hands the
// plaintext out in a new Protector. The callback returns nothing, so its outcome travels through
// `result`.
core::Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const uint8_t> input) {
  // Tells a callback that never ran from one whose Decrypt failed.
  bool opened = false;
  core::Result<std::unique_ptr<Protector>> result = core::Fail("Failed to decrypt");
  auto closed = MasterProtector().Use([&](std::span<const uint8_t> master) {
    opened = true;
    auto plain = Decrypt(input, master);
    if (!plain) {
      result = core::Fail(plain.error());
      return;
    }
    WipeOnExit wipe{*plain};
    result = NewProtector(*plain);
  });
  if (!opened) {
    // No usable master key: decrypting with none gives the cipher error.
    auto plain = Decrypt(input, {});
    // newCipher refuses a key of length 0, so this is the return taken.
    if (!plain) return core::Fail(plain.error());
    return core::Fail(closed.error());
  }
  // The callback has already set `result` by now, so a failed close is logged and the result still
  // returned.
  if (!closed) LOG_ERROR(Log(), "Failed to protect master");
  return result;
}

// Only the sealed form leaves this function: 12 + 32 + 16 = 60 bytes.
core::Result<core::Bytes> NewSealedRandomKey(std::span<const uint8_t> key) {
  core::Bytes random(32);
  WipeOnExit wipe{random};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return core::Fail(core::Errorf("read random key: {}", opensslError()));
  return Encrypt(random, key);
}

core::Result<core::Bytes> NewMasterSealedRandomKey() {
  core::Result<core::Bytes> result = core::Fail("credential is empty");
  // Unlike in MasterDecrypt, a failed Use discards the result even if the callback sealed a key.
  auto closed = MasterProtector().Use([&](std::span<const uint8_t> master) { result = NewSealedRandomKey(master); });
  if (!closed) return core::Fail(closed.error());
  return result;
}

}  // namespace crypto
