/*
 * Wraps OpenSSL for big numbers, SHA-256, modular exponentiation and random bytes. Hex text or
 * big-endian bytes become a BigNum, go through ModExp and come back out by Bytes or Hex. Depending
 * on the call, failure shows as an error status, as an empty or zero value, or as an abort. A
 * Hasher takes its Write calls first and Sum last, because Sum finalises the context.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "srp/internal.h"

namespace srp {

BigNum::BigNum() : bn_(BN_new()) {}
BigNum::BigNum(unsigned long value) : bn_(BN_new()) { BN_set_word(bn_, value); }
// Values may be secrets (exponents, S): wipe them on the way out.
BigNum::~BigNum() { BN_clear_free(bn_); }
BigNum::BigNum(const BigNum& other) : bn_(BN_dup(other.bn_)) {}
BigNum& BigNum::operator=(const BigNum& other) {
  if (this != &other) BN_copy(bn_, other.bn_);
  return *this;
}
// The source gets a fresh BIGNUM, so it stays usable and its destructor doesn't free the one taken
// over here.
BigNum::BigNum(BigNum&& other) noexcept : bn_(other.bn_) { other.bn_ = BN_new(); }
BigNum& BigNum::operator=(BigNum&& other) noexcept {
  std::swap(bn_, other.bn_);
  return *this;
}

BigNum BigNum::FromBytes(std::span<const uint8_t> bytes) {
  BigNum r;
  BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), r.bn_);
  return r;
}

// Big-endian without leading zero bytes, so the length varies with the value: 256 gives 01 00,
// while zero gives no bytes and therefore an empty Hex.
core::Bytes BigNum::Bytes() const {
  core::Bytes out(BN_num_bytes(bn_));
  BN_bn2bin(bn_, out.data());
  return out;
}

std::string BigNum::Hex() const { return internal::LowerHex(Bytes()); }

bool BigNum::IsZero() const { return BN_is_zero(bn_); }
int BigNum::Bits() const { return BN_num_bits(bn_); }
bool BigNum::operator==(const BigNum& other) const { return BN_cmp(bn_, other.bn_) == 0; }

BigNum NumberFromString(std::string_view s) {
  std::string hex;
  hex.reserve(s.size());
  for (char c : s) {
    if (c != ' ') hex += c;
  }
  std::string_view digits = hex;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  // Checked up front because BN_hex2bn accepts a minus sign and stops at the first bad character,
  // so "12xy" would pass as 0x12. Here such text yields zero, as empty input does.
  const bool isHex = std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  BigNum r;
  if (digits.empty() || !isHex) return r;
  BIGNUM* bn = r.get();
  const std::string text(digits);
  if (BN_hex2bn(&bn, text.c_str()) == 0) return BigNum();
  return r;
}

namespace internal {

std::string LowerHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  // A failed init leaves ctx_ null, which Write then reports as an error and Sum as an empty
  // digest.
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

core::Status Hasher::Write(std::span<const uint8_t> data, std::string_view what) {
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "hasher unavailable";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return core::Fail(core::Errorf("{}: {}", what, buf));
  }
  return {};
}

core::Bytes Hasher::Sum() {
  core::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1) n = 0;
  out.resize(n);
  return out;
}

core::Bytes H(std::span<const uint8_t> data) {
  core::Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

core::Result<BigNum> ModExp(const BigNum& base, const BigNum& exp, const Group& group, BN_CTX* ctx, bool secret) {
  BigNum r;
  BN_MONT_CTX* mont = group.mont ? group.mont->ctx : nullptr;
  int ok = 0;
  if (secret) {
    // The constant-time flag has to sit on the exponent itself, and exp is const, so a private
    // copy carries it.
    BigNum e = exp;
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    ok = BN_mod_exp_mont_consttime(r.get(), base.get(), e.get(), group.n.get(), ctx, mont);
  } else {
    ok = BN_mod_exp_mont(r.get(), base.get(), exp.get(), group.n.get(), ctx, mont);
  }
  if (ok != 1) {
    ERR_clear_error();
    return core::Fail("modular exponentiation failed");
  }
  return r;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    const unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    std::fprintf(stderr, "Failed to get random bytes: %s\n", buf);
    // Returning would leave the caller using a buffer that was never filled with random data.
    std::abort();
  }
}

int maxInt(int first, std::initializer_list<int> rest) {
  int m = first;
  for (int v : rest) m = std::max(m, v);
  return m;
}

size_t safeXORBytes(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The shortest span sets the length: sizes 32, 20 and 32 give 20, and the rest of out stays
  // untouched.
  const size_t n = std::min({out.size(), a.size(), b.size()});
  for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
  return n;
}

}  // namespace internal
}  // namespace srp
