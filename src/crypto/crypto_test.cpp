/*
 * Checks the cipher without any key storage: sealing and opening agree for each AES key length, a
 * published vector pins the byte layout, and damaged input or a bad key is refused with the right
 * message. The fixed vector is needed because a round trip alone would also pass if both
 * directions shared a wrong layout.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

// Reads two digits per byte, so "0388" gives 0x03, 0x88; an odd last digit is dropped.
core::Bytes Hex(std::string_view hex) {
  core::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Sealed {
  size_t keyLen;
  size_t plainLen;
};

TEST(CipherTest, RoundTripsAndUsesAFreshNonce) {
  for (auto [keyLen, plainLen] : {Sealed{16, 0}, Sealed{16, 1}, Sealed{24, 100}, Sealed{32, 4096}}) {
    SCOPED_TRACE(testing::Message() << keyLen << "/" << plainLen);
    const core::Bytes key(keyLen, 0x5a);
    core::Bytes plain(plainLen);
    for (size_t i = 0; i < plainLen; ++i) plain[i] = static_cast<uint8_t>(i * 31);
    auto a = Encrypt(plain, key);
    auto b = Encrypt(plain, key);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 12 + plainLen + 16);
    // GCM loses its protection when a nonce repeats under one key, so equal input must still start
    // with different nonces.
    EXPECT_NE(core::Bytes(a->begin(), a->begin() + 12), core::Bytes(b->begin(), b->begin() + 12));
    auto back = Decrypt(*a, key);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

// Published GCM vector (zero key, zero nonce, one zero block): the layout is
// nonce || ciphertext || tag, as other implementations read it.
TEST(CipherTest, ReadsTheStandardLayout) {
  const core::Bytes key(16, 0);
  core::Bytes sealed(12, 0);
  for (uint8_t b : Hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")) sealed.push_back(b);
  auto plain = Decrypt(sealed, key);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, core::Bytes(16, 0));
}

TEST(CipherTest, FailuresNameTheirStep) {
  const core::Bytes key(16, 7);
  const core::Bytes otherKey(16, 8);
  auto good = Encrypt(core::AsBytes("master key material"), key);
  ASSERT_TRUE(good);
  auto flipped = [&](size_t at) {
    // Changes a copy, so each case starts from the same good value. By the layout, offset 0 is in
    // the nonce, 15 is the fourth ciphertext byte and the last byte is in the tag.
    core::Bytes b = *good;
    b[at] ^= 0x01;
    return b;
  };
  // The two short inputs sit just below a limit: 11 is one less than a nonce, 27 one less than
  // nonce and tag together (28).
  struct Case {
    const char* name;
    core::Bytes input;
    core::Bytes key;
    std::string prefix;
  } cases[] = {
      {"11 bytes", core::Bytes(11, 1), key, "Failed to decrypt ("},
      {"shorter than a tag", core::Bytes(27, 1), key, "Failed to decrypt ("},
      {"nonce flipped", flipped(0), key, "Failed to decrypt ("},
      {"ciphertext flipped", flipped(15), key, "Failed to decrypt ("},
      {"tag flipped", flipped(good->size() - 1), key, "Failed to decrypt ("},
      {"wrong key", *good, otherKey, "Failed to decrypt ("},
      {"10-byte key", *good, core::Bytes(10, 1), "Failed to new cipher ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(c.input, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
    ASSERT_NE(r.error().Cause(), nullptr);
  }
  auto enc = Encrypt(core::AsBytes("x"), core::Bytes(10, 1));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "Failed to new cipher (invalid key size 10)");
}

}  // namespace
}  // namespace crypto
