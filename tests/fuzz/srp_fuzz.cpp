// SRP numbers from outside: the peer's public value in the sign-in
// handshake (big-endian bytes) and the hex texts of salts and verifiers the
// directory sends. Own secrets are fixed so that a run is repeatable.
#include <algorithm>

#include "fuzz_support.h"
#include "srp/internal.h"
#include "srp/srp.h"

namespace {

const srp::Group& Group2048() { return srp::KnownGroups().at(srp::RFC5054Group2048); }

void Handshake(bool serverSide, const srp::BigNum& peer, std::span<const uint8_t> proof) {
  const srp::Group& g = Group2048();
  // v (server) or x (client), and the own secret: any fixed numbers do.
  const srp::BigNum own = srp::NumberFromString("2b5f657d909030007fda218c7d69c488f6ca935ff05f175a");
  const srp::BigNum secret = srp::NumberFromString("e487cb59d31ac550471e81f00f6928e01dda08e974a004f4");
  auto [rec, st] = srp::internal::newSRP(serverSide, g, own, srp::Rfc5054Multiplier(g), secret);
  FUZZ_CHECK(st);
  const bool valid = rec.IsPublicValid(peer);
  if (!rec.SetOthersPublic(peer)) {
    FUZZ_CHECK(!valid);
    return;
  }
  FUZZ_CHECK(valid);
  auto key = rec.Key();
  FUZZ_CHECK(key && key->size() == 32);
  FUZZ_CHECK(rec.M(proof, "u-1234"));
  if (serverSide) (void)rec.GoodClientProof(proof);
  else (void)rec.GoodServerProof(proof);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::Text(data, size);
  const srp::BigNum fromText = srp::NumberFromString(text);
  FUZZ_CHECK(srp::NumberFromString(fromText.Hex()) == fromText);
  (void)srp::SaltBytes(text);

  const std::span<const uint8_t> bytes(data, size);
  const srp::BigNum peer = srp::BigNum::FromBytes(bytes);
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
  FUZZ_CHECK(peer.Bytes() == core::Bytes(first, bytes.end()));

  Handshake(true, peer, bytes);
  Handshake(false, peer, bytes);
  return 0;
}
