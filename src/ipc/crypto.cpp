/*
 * Seals and opens single messages with AES-GCM, laid out as nonce, ciphertext and tag. New keys
 * one context for each direction; Write then draws a nonce from the batch held in Cipher, and Read
 * takes the nonce from the frame. The batch is shared state that a fork would duplicate, so a
 * process-wide counter tells a child to discard it.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "ipc/channel.h"

namespace ipc {
namespace {

// Bumped in every child after fork: nonces drawn before a fork must not be
// used by both processes.
std::atomic<unsigned> forkGeneration{0};

unsigned currentForkGeneration() {
  static std::once_flag once;
  // nextNonce gets here before it draws its first batch, so the handler is in place before there
  // are nonces a fork could duplicate. Only the child-side handler is set, so the parent keeps its
  // batch.
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
  return forkGeneration.load(std::memory_order_relaxed);
}

}  // namespace

// One cipher context keyed once; each message re-initialises it with its own
// nonce, so no state carries over between messages. Nonces come from the
// secure random source in batches: one call per nonce costs about as much
// as the rest of a small frame's round trip.
struct EncryptedChannel::Cipher {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::array<unsigned char, 64 * kNonceSize> nonces{};
  // Starts as fully used, so the first call fills the batch.
  size_t used = nonces.size();
  unsigned generation = 0;
  ~Cipher() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  bool nextNonce(unsigned char* out) {
    const unsigned gen = currentForkGeneration();
    if (used == nonces.size() || gen != generation) {
      // On failure neither `used` nor `generation` has changed, so the next call tries to refill
      // again and no stale nonce is handed out.
      if (RAND_bytes(nonces.data(), static_cast<int>(nonces.size())) != 1) return false;
      used = 0;
      generation = gen;
    }
    std::memcpy(out, nonces.data() + used, kNonceSize);
    // The nonce is spent even if the encryption that follows fails.
    used += kNonceSize;
    return true;
  }
};

namespace {

// One error serves both short frames and failed tag checks, so the two look alike to the caller.
const core::Error& errAuth() {
  static const core::Error e("cipher: message authentication failed");
  return e;
}

}  // namespace

EncryptedChannel::EncryptedChannel(std::unique_ptr<Cipher> c) : block_(std::move(c)) {}
EncryptedChannel::~EncryptedChannel() = default;

core::Result<std::unique_ptr<EncryptedChannel>> EncryptedChannel::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return core::Fail(core::Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  auto c = std::make_unique<Cipher>();
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  // Only cipher and key are set here; the nonce follows with each message. On failure the Cipher
  // destructor frees whatever was allocated, as freeing a null context does nothing.
  const bool ok = c->enc != nullptr && c->dec != nullptr &&
                  EVP_EncryptInit_ex(c->enc, cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(c->dec, cipher, nullptr, key.data(), nullptr) == 1;
  if (!ok) {
    ERR_clear_error();
    return core::Fail("cipher: cannot set up AES-GCM");
  }
  return std::unique_ptr<EncryptedChannel>(new EncryptedChannel(std::move(c)));
}

core::Result<std::string> EncryptedChannel::Write(std::string_view plaintext) {
  // GCM ciphertext is as long as its plaintext, so 24 bytes of text give 12 + 24 + 16 = 52.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (!block_->nextNonce(p)) {
    ERR_clear_error();
    return core::Fail("Failed to get random bytes for the nonce");
  }
  EVP_CIPHER_CTX* ctx = block_->enc;
  int len = 0, fin = 0;
  // Null cipher and key keep the ones set in New and change only the nonce. Empty text skips the
  // update and leaves `len` at 0. The tag exists only after the final call, so it is fetched last.
  const bool ok =
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, p) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx, p + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, p + kNonceSize + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, p + kNonceSize + plaintext.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return core::Fail("cipher: encryption failed");
  }
  return out;
}

core::Result<std::string> EncryptedChannel::Read(std::string_view frame) {
  // Without this check the subtraction below would wrap around for a short frame. Exactly 28 bytes
  // is valid and holds an empty message.
  if (frame.size() < kNonceSize + kTagSize) return core::Fail(errAuth());
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  const size_t n = frame.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  EVP_CIPHER_CTX* ctx = block_->dec;
  int len = 0, fin = 0;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, the bytes in `plain` are unverified.
  const bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, p) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx, out, &len, p + kNonceSize, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(p + kNonceSize + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    // The update has already written decrypted bytes here, so they are wiped and not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return core::Fail(errAuth());
  }
  return plain;
}

}  // namespace ipc
