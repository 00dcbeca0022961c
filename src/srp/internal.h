#pragma once
// Private to the srp module and its tests.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "srp/srp.h"

namespace srp {

struct Montgomery {
  BN_MONT_CTX* ctx = nullptr;
  ~Montgomery() { BN_MONT_CTX_free(ctx); }
};

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

struct SRP::State {
  const Group* group = nullptr;
  BigNum ephemeralPrivate;
  BigNum ephemeralPublicA;
  BigNum ephemeralPublicB;
  BigNum x;
  BigNum v;
  std::optional<BigNum> u = BigNum();  // nullopt: not usable
  BigNum k;
  BigNum premasterKey;
  std::optional<core::Bytes> key;
  std::optional<core::Bytes> m;
  std::optional<core::Bytes> cProof;
  bool isServer = false;
  bool badState = false;
  bool isServerProved = false;
  BnCtx ctx{BN_CTX_new()};

  ~State();
};

namespace internal {

// newSRP with the own secret given instead of drawn (a zero secret is drawn).
std::pair<SRP, core::Status> newSRP(bool serverSide, const Group& group, const BigNum& xORv,
                                    const std::optional<BigNum>& k, const BigNum& secret);

// The record's state, for tests that check the values in between.
const SRP::State& StateOf(const SRP& s);

// SHA-256 over several writes; a failing write reports "<what>: <cause>".
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  core::Status Write(std::span<const uint8_t> data, std::string_view what);
  core::Bytes Sum();

 private:
  EVP_MD_CTX* ctx_;
};

core::Bytes H(std::span<const uint8_t> data);
std::string LowerHex(std::span<const uint8_t> bytes);

// base^exp mod n of the group; a secret exponent takes the constant-time path.
core::Result<BigNum> ModExp(const BigNum& base, const BigNum& exp, const Group& group, BN_CTX* ctx, bool secret);

// Fills `out` from the system's random source; a failure ends the process.
void RandomBytes(std::span<uint8_t> out);

int maxInt(int first, std::initializer_list<int> rest);
// out[i] = a[i] ^ b[i] over the shorter length; returns that length.
size_t safeXORBytes(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace internal
}  // namespace srp
