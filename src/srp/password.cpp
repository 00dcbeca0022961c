/*
 * Derives the password side of SRP: the private value x from salt, user ID and password, and the
 * verifier stored in its place. PasswordVerifier calls PasswordX, which turns the hex salt into
 * bytes and leaves the two nested hashes to PasswordXFromSalt.
 */
#include <openssl/crypto.h>

#include "srp/internal.h"

namespace srp {

core::Bytes SaltBytes(std::string_view saltHex) { return NumberFromString(saltHex).Bytes(); }

std::string NewSaltHex() {
  core::Bytes b(16);
  internal::RandomBytes(b);
  // Hex of the raw bytes: leading zero bytes stay in the stored text.
  return internal::LowerHex(b);
}

BigNum PasswordX(std::string_view saltHex, std::string_view userID, std::string_view password) {
  return PasswordXFromSalt(SaltBytes(saltHex), userID, password);
}

BigNum PasswordXFromSalt(std::span<const uint8_t> salt, std::string_view userID, std::string_view password) {
  std::string idp;
  // Reserving the full length keeps append from reallocating, which would leave part of the
  // password in freed memory that the later wipe cannot reach.
  idp.reserve(userID.size() + 1 + password.size());
  idp.append(userID).append(":").append(password);
  core::Bytes inner = internal::H({reinterpret_cast<const uint8_t*>(idp.data()), idp.size()});
  OPENSSL_cleanse(idp.data(), idp.size());
  core::Bytes outer(salt.begin(), salt.end());
  outer.insert(outer.end(), inner.begin(), inner.end());
  BigNum x = BigNum::FromBytes(internal::H(outer));
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  return x;
}

std::string PasswordVerifier(std::string_view saltHex, std::string_view userID, std::string_view password) {
  const Group& g = KnownGroups().at(RFC5054Group2048);
  BnCtx ctx(BN_CTX_new());
  auto v = internal::ModExp(g.g, PasswordX(saltHex, userID, password), g, ctx.get(), true);
  // A failed exponentiation shows up as an empty string, not as an error.
  return v ? v->Hex() : std::string();
}

}  // namespace srp
