/*
 * Runs the SRP-6a key exchange for both roles over one State record. newSRP fills in the group,
 * the verifier or x, the multiplier and the secret exponent, then makes the own public value;
 * SetOthersPublic stores the peer's, and Key derives u, the premaster secret and the session key
 * from them. A number still at zero means "not known yet", and later steps test for that before
 * they use it. A refused public value sets badState, which nothing here clears again.
 */
#include "srp/srp.h"

#include <openssl/crypto.h>

#include "srp/internal.h"

namespace srp {

// As a friend of SRP this reaches the private constructor and s_, so that newSRP and StateOf can
// use them without widening the public class.
struct Access {
  static SRP Make(std::unique_ptr<SRP::State> s) { return SRP(std::move(s)); }
  static const SRP::State& Of(const SRP& s) { return *s.s_; }
};

SRP::State::~State() {
  // Freed memory keeps its contents, so the cached byte strings are overwritten before their
  // vectors release them.
  for (auto* b : {&key, &m, &cProof}) {
    if (*b) OPENSSL_cleanse((*b)->data(), (*b)->size());
  }
}

SRP::SRP(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here because destroying unique_ptr<State> needs the complete State type. A moved-from
// record holds a null s_, so its methods must not be called.
SRP::SRP(SRP&&) noexcept = default;
SRP& SRP::operator=(SRP&&) noexcept = default;
SRP::~SRP() = default;

bool SRP::IsServer() const { return s_->isServer; }

namespace {

using internal::Hasher;
using internal::ModExp;

void generateMySecret(SRP::State& s) {
  // The larger size wins: the 2048-bit group asks for 27 bytes and gets 32, while the 8192-bit
  // group keeps its 48.
  const int size = internal::maxInt(s.group ? s.group->ExponentSize : 0, {MinExponentSize});
  core::Bytes buf(static_cast<size_t>(size));
  internal::RandomBytes(buf);
  s.ephemeralPrivate = BigNum::FromBytes(buf);
  OPENSSL_cleanse(buf.data(), buf.size());
}

core::Status makeLittleK(SRP::State& s) {
  if (s.group == nullptr) return core::Fail("group not set");
  Hasher h;
  if (auto st = h.Write(s.group->n.Bytes(), "failed to write N to hasher"); !st) return st;
  // Here g is hashed as its bare bytes, a single byte for g = 2, so the result differs from
  // Rfc5054Multiplier, which pads g to the length of N.
  if (auto st = h.Write(s.group->g.Bytes(), "failed to write g to hasher"); !st) return st;
  s.k = BigNum::FromBytes(h.Sum());
  return {};
}

core::Status makeA(SRP::State& s) {
  if (s.group == nullptr) return core::Fail("group not set");
  if (s.isServer) return core::Fail("only the client can make A");
  // A secret already in place is kept, so a repeated call gives the same A.
  if (s.ephemeralPrivate.IsZero()) generateMySecret(s);
  auto a = ModExp(s.group->g, s.ephemeralPrivate, *s.group, s.ctx.get(), true);
  if (!a) return core::Fail(a.error());
  s.ephemeralPublicA = std::move(*a);
  return {};
}

core::Status makeB(SRP::State& s) {
  if (s.group == nullptr) return core::Fail("group not set");
  if (!s.isServer) return core::Fail("only the server can make B");
  if (s.v.IsZero()) return core::Fail("v must be known before B can be calculated");
  if (s.group->n.IsZero()) return core::Fail("something is wrong if modulus is zero");
  // v = 1, N, 2N, N+1... make B independent of the password: a client that
  // knows none could then work out the key.
  if (!VerifierInRange(*s.group, s.v)) return core::Fail("verifier out of range");
  // With k = 0 the product k*v would vanish and B would no longer depend on the verifier.
  if (s.k.IsZero()) {
    if (auto st = makeLittleK(s); !st) return st;
  }
  if (s.ephemeralPrivate.IsZero()) generateMySecret(s);
  BigNum kv;
  BN_mod_mul(kv.get(), s.k.get(), s.v.get(), s.group->n.get(), s.ctx.get());
  auto gb = ModExp(s.group->g, s.ephemeralPrivate, *s.group, s.ctx.get(), true);
  if (!gb) return core::Fail(gb.error());
  // B = (k*v + g^b) mod N. With N = 15, g = 2, v = 4, k = 3 and b = 5: k*v is 12, g^b is 32 mod 15
  // = 2, and B is 14.
  BN_mod_add(s.ephemeralPublicB.get(), kv.get(), gb->get(), s.group->n.get(), s.ctx.get());
  return {};
}

core::Status calculateU(SRP& srp, SRP::State& s) {
  // Checks the own value as well as the peer's, so a server that could not make B stops here. The
  // failure is not final: Key tries again on its next call.
  if (!srp.IsPublicValid(s.ephemeralPublicA) || !srp.IsPublicValid(s.ephemeralPublicB)) {
    s.u.reset();
    return core::Fail("both A and B must be known to calculate u");
  }
  Hasher h;
  // Both roles must hash A first and B second, or they would arrive at different u.
  if (auto st = h.Write(s.ephemeralPublicA.Bytes(), "failed to write to hasher"); !st) return st;
  if (auto st = h.Write(s.ephemeralPublicB.Bytes(), "failed to write to hasher"); !st) return st;
  s.u = BigNum::FromBytes(h.Sum());
  // With u = 0 the factor v^u is 1, and the verifier would drop out of the server's S.
  if (s.u->IsZero()) return core::Fail("u == 0, which is a bad thing");
  return {};
}

// A new record holds u = 0, so the first call returns false, which is what makes Key compute u.
bool isUValid(SRP::State& s) {
  if (!s.u || s.badState) {
    s.u.reset();
    return false;
  }
  return !s.u->IsZero();
}

// S on the server: ((v^u mod N) * A)^b mod N.
core::Result<BigNum> serverPremaster(SRP::State& s) {
  if (s.v.IsZero() || s.ephemeralPublicA.IsZero()) return core::Fail("not enough is known to create Key");
  const Group& g = *s.group;
  // The exponent u is a hash of two public values, so it does not ask for the constant-time path;
  // the secret exponent below does.
  auto vu = ModExp(s.v, *s.u, g, s.ctx.get(), false);
  if (!vu) return vu;
  BigNum base;
  BN_mod_mul(base.get(), vu->get(), s.ephemeralPublicA.get(), g.n.get(), s.ctx.get());
  return ModExp(base, s.ephemeralPrivate, g, s.ctx.get(), true);
}

// S on the client: ((B - k * (g^x mod N)) mod N)^(u*x + a) mod N, the
// exponent not reduced.
core::Result<BigNum> clientPremaster(SRP::State& s) {
  if (s.ephemeralPublicB.IsZero() || s.x.IsZero() || s.k.IsZero())
    return core::Fail("not enough is known to create Key");
  const Group& g = *s.group;
  auto gx = ModExp(g.g, s.x, g, s.ctx.get(), true);
  if (!gx) return gx;
  BigNum kgx;
  BN_mod_mul(kgx.get(), s.k.get(), gx->get(), g.n.get(), s.ctx.get());
  BigNum base;
  // Removing k*g^x leaves g^b: in the makeB example, with x = 2, this is (14 - 12) mod 15 = 2.
  // BN_mod_sub also brings a negative difference back into 0..N-1.
  BN_mod_sub(base.get(), s.ephemeralPublicB.get(), kgx.get(), g.n.get(), s.ctx.get());
  BigNum exp;
  BN_mul(exp.get(), s.u->get(), s.x.get(), s.ctx.get());
  BN_add(exp.get(), exp.get(), s.ephemeralPrivate.get());
  // Both roles arrive at g^(b*(a + u*x)) mod N, the client starting from g^b and the server from
  // v^u * A.
  return ModExp(base, exp, g, s.ctx.get(), true);
}

}  // namespace

namespace internal {

std::pair<SRP, core::Status> newSRP(bool serverSide, const Group& group, const BigNum& xORv,
                                    const std::optional<BigNum>& k, const BigNum& secret) {
  auto s = std::make_unique<SRP::State>();
  // Only the address is kept, so the group must outlive the record.
  s->group = &group;
  s->isServer = serverSide;
  (serverSide ? s->v : s->x) = xORv;
  if (k) {
    s->k = *k;
  } else {
    (void)makeLittleK(*s);
  }
  if (secret.IsZero()) {
    generateMySecret(*s);
  } else {
    s->ephemeralPrivate = secret;
  }
  core::Status st = serverSide ? makeB(*s) : makeA(*s);
  return {Access::Make(std::move(s)), std::move(st)};
}

const SRP::State& StateOf(const SRP& s) { return Access::Of(s); }

}  // namespace internal

bool VerifierInRange(const Group& group, const BigNum& v) {
  return BN_cmp(v.get(), BN_value_one()) > 0 && BN_cmp(v.get(), group.n.get()) < 0;
}

std::pair<SRP, core::Status> NewSRPServer(const Group& group, const BigNum& v, const std::optional<BigNum>& k) {
  return internal::newSRP(true, group, v, k, BigNum());
}

std::pair<SRP, core::Status> NewSRPClient(const Group& group, const BigNum& x, const std::optional<BigNum>& k) {
  return internal::newSRP(false, group, x, k, BigNum());
}

BigNum SRP::EphemeralPublic() {
  if (s_->isServer) {
    if (s_->ephemeralPublicB.IsZero()) (void)makeB(*s_);
    return s_->ephemeralPublicB;
  }
  if (s_->ephemeralPublicA.IsZero()) (void)makeA(*s_);
  return s_->ephemeralPublicA;
}

bool SRP::IsPublicValid(const BigNum& AorB) const {
  const Group* g = s_->group;
  if (g == nullptr || g->g.IsZero()) return false;
  BigNum rem;
  // A multiple of N would make the server's base, and with it S, zero whatever the password.
  if (BN_nnmod(rem.get(), AorB.get(), g->n.get(), s_->ctx.get()) != 1 || rem.IsZero()) return false;
  // The constant-time gcd, taken six times per sign-in, cost about a fifth
  // of it.
  if (g->NIsPrime) return true;
  BigNum gcd;
  if (BN_gcd(gcd.get(), AorB.get(), g->n.get(), s_->ctx.get()) != 1) return false;
  return BN_is_one(gcd.get());
}

core::Status SRP::SetOthersPublic(const BigNum& AorB) {
  if (!IsPublicValid(AorB)) {
    s_->badState = true;
    // Key returns a cached value before it looks at badState, so the old key has to go as well.
    if (s_->key) OPENSSL_cleanse(s_->key->data(), s_->key->size());
    s_->key.reset();
    return core::Fail("invalid public exponent");
  }
  (s_->isServer ? s_->ephemeralPublicA : s_->ephemeralPublicB) = AorB;
  return {};
}

core::Result<core::Bytes> SRP::Key() {
  State& s = *s_;
  if (s.key) return *s.key;
  if (s.badState) return core::Fail("we've got bad data");
  if (s.group == nullptr) return core::Fail("group not set");
  if (s.group->n.IsZero()) return core::Fail("group has 0 modulus");
  if (!isUValid(s)) {
    if (auto st = calculateU(*this, s); !st) return core::Fail(core::Wrapf("failed to calculate u: {}", st.error()));
    if (!isUValid(s)) {
      s.badState = true;
      return core::Fail("invalid u");
    }
  }
  if (s.ephemeralPrivate.IsZero()) return core::Fail("cannot make Key with my ephemeral secret");
  auto premaster = s.isServer ? serverPremaster(s) : clientPremaster(s);
  if (!premaster) return core::Fail(premaster.error());
  s.premasterKey = std::move(*premaster);
  Hasher h;
  core::Bytes sBytes = s.premasterKey.Bytes();
  auto st = h.Write(sBytes, "failed to write premasterKey to hasher");
  // Wiped before st is looked at, so that the error return also leaves no copy in this buffer.
  OPENSSL_cleanse(sBytes.data(), sBytes.size());
  if (!st) return core::Fail(st.error());
  core::Bytes k = h.Sum();
  constexpr size_t kDigestSize = 32;
  if (k.size() != kDigestSize) return core::Fail(core::Errorf("key size should be {}, but instead is {}", kDigestSize, k.size()));
  s.key = std::move(k);
  return *s.key;
}

}  // namespace srp
