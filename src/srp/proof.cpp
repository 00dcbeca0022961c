/*
 * Builds and checks the SRP proofs, M for the server and a second hash over A, M and the key for
 * the client. The order is Key, M, client proof, because each step reads what the one before
 * cached in State; a step called too early returns an error. On a client, GoodServerProof sets the
 * flag that opens ClientProof, while ClientProofToSend passes by that gate.
 */
#include <openssl/crypto.h>

#include "srp/internal.h"

namespace srp {
namespace {

using internal::H;
using internal::Hasher;

// H(bytes(A) || M || K), whatever the role.
core::Result<core::Bytes> clientProof(SRP::State& s) {
  if (s.cProof) return *s.cProof;
  if (s.ephemeralPublicA.IsZero() || !s.m || !s.key)
    return core::Fail("not enough pieces in place to construct client proof");
  Hasher h;
  if (auto st = h.Write(s.ephemeralPublicA.Bytes(), "failed to write A to hasher"); !st) return core::Fail(st.error());
  if (auto st = h.Write(*s.m, "failed to write M to hasher"); !st) return core::Fail(st.error());
  if (auto st = h.Write(*s.key, "failed to write key to hasher"); !st) return core::Fail(st.error());
  s.cProof = h.Sum();
  return *s.cProof;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guess was right. A length mismatch returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

core::Result<core::Bytes> SRP::M(std::span<const uint8_t> salt, std::string_view uname) {
  State& s = *s_;
  if (s.m) return *s.m;
  if (!s.key || s.group == nullptr) return core::Fail("don't try to prove anything before you have the key");
  const core::Bytes hn = H(s.group->n.Bytes());
  const core::Bytes hg = H(s.group->g.Bytes());
  core::Bytes x(hn.size());
  // Both inputs are SHA-256 digests of equal length, so the XOR fills x completely.
  internal::safeXORBytes(x, hn, hg);
  const core::Bytes groupHash = H(x);
  const core::Bytes unameHash = H(core::AsBytes(uname));

  Hasher h;
  for (auto [data, what] : {std::pair<std::span<const uint8_t>, std::string_view>{groupHash, "failed to write group hash to hasher"},
                            {unameHash, "failed to write u hash to hasher"},
                            {salt, "failed to write salt to hasher"}}) {
    if (auto st = h.Write(data, what); !st) return core::Fail(st.error());
  }
  if (auto st = h.Write(s.ephemeralPublicA.Bytes(), "failed to write A to hasher"); !st) return core::Fail(st.error());
  if (auto st = h.Write(s.ephemeralPublicB.Bytes(), "failed to write B to hasher"); !st) return core::Fail(st.error());
  if (auto st = h.Write(*s.key, "failed to write key to hasher"); !st) return core::Fail(st.error());
  s.m = h.Sum();
  return *s.m;
}

core::Result<core::Bytes> SRP::ClientProof() {
  if (!s_->isServer && !s_->isServerProved) return core::Fail("don't construct client proof until server is proved");
  return clientProof(*s_);
}

bool SRP::GoodClientProof(std::span<const uint8_t> proof) {
  auto mine = ClientProof();
  // A proof that cannot be built yet counts as a mismatch: before M has run, the answer is false
  // rather than an error.
  return mine && sameBytes(*mine, proof);
}

core::Result<core::Bytes> SRP::ClientProofToSend() {
  if (s_->isServer) return core::Fail("only the client sends a client proof");
  return clientProof(*s_);
}

bool SRP::GoodServerProof(std::span<const uint8_t> serverM) {
  // The order of the tests matters: *s_->m may be read only after the check that M has filled it.
  if (s_->isServer || !s_->m || !sameBytes(*s_->m, serverM)) return false;
  s_->isServerProved = true;
  return true;
}

}  // namespace srp
