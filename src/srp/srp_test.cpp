/*
 * Checks the SRP module against independent values and against itself. Fixed secrets go in through
 * internal::newSRP and intermediate numbers come out through StateOf, so a mismatch shows at u,
 * the premaster secret or the key instead of just in the final proof. Tests with fresh secrets
 * check relations instead: both roles reach one key, refused input yields none, cached results
 * stay put. ServerFixture supplies a server in the 2048-bit group with the known verifier. The
 * macro must precede the first OpenSSL include, because it turns off the deprecation marks on the
 * SRP calls used as a reference.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/srp.h>

#include <gtest/gtest.h>

#include "srp/internal.h"

namespace srp {
namespace {

using internal::StateOf;

const Group& G2048() { return KnownGroups().at(RFC5054Group2048); }

// Goes through a number, so leading zero bytes are lost: "00ff" gives one byte. The digests
// expected below begin with a nonzero byte, so they keep their 32 bytes; a new vector has to do
// the same or be read another way.
core::Bytes FromHex(std::string_view hex) { return NumberFromString(hex).Bytes(); }

TEST(SrpGroups, MatchTheRfc5054PrimesAndSizes) {
  struct Row {
    int id;
    const char* openssl;
    int bits;
    const char* label;
    unsigned long g;
    int exponentSize;
  };
  // The last column is the size stored in the group, before MinExponentSize is applied. The 27 of
  // the first row is therefore less than what a secret in that group really uses.
  const Row rows[] = {
      {RFC5054Group2048, "2048", 2048, "5054A2048", 2, 27},
      {RFC5054Group3072, "3072", 3072, "5054A3072", 5, 32},
      {RFC5054Group4096, "4096", 4096, "5054A4096", 5, 38},
      {RFC5054Group6144, "6144", 6144, "5054A6144", 5, 43},
      {RFC5054Group8192, "8192", 8192, "5054A8192", 19, 48},
  };
  // Together with the lookups in the loop, the equal count shows that the map holds these groups
  // and no others.
  EXPECT_EQ(KnownGroups().size(), std::size(rows));
  EXPECT_FALSE(KnownGroups().contains(RFC5054Group1024));
  EXPECT_FALSE(KnownGroups().contains(RFC5054Group1536));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const Group& g = KnownGroups().at(r.id);
    // OpenSSL carries the same RFC 5054 table: an independent copy.
    const SRP_gN* ref = SRP_get_default_gN(r.openssl);
    // Must stop the test here, since ref is dereferenced right below.
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(BN_cmp(g.n.get(), ref->N), 0);
    EXPECT_EQ(BN_cmp(g.g.get(), ref->g), 0);
    EXPECT_EQ(g.n.Bits(), r.bits);
    EXPECT_EQ(g.g, BigNum(r.g));
    EXPECT_EQ(g.Label, r.label);
    EXPECT_EQ(g.ExponentSize, r.exponentSize);
  }
}

// Spaces are removed first, then one "0x": "0xAB CD" becomes "ABCD", while "0x0x1" leaves "0x1",
// whose x is no hex digit, so the whole text reads as 0. A sign is refused in the same way.
TEST(SrpNumberFromString, ReadsHexText) {
  const struct {
    const char* in;
    unsigned long want;
  } rows[] = {
      {"0xAB CD", 0xABCD}, {"ff", 255}, {"FF", 255}, {" 0 1 ", 1}, {"0x", 0}, {"", 0}, {"zz", 0}, {"-1", 0},
      {"0x0x1", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(NumberFromString(r.in), BigNum(r.want)) << r.in;
}

// Values computed outside this engine (plain integers and SHA-256 in a
// script) for fixed a, b, salt, user ID and password. The salt's first byte
// is zero and must be dropped; the second row's A has a zero top byte and
// must be hashed as 255 bytes.
struct Vector {
  const char* name;
  const char* a;
  const char* A;
  const char* u;
  const char* K;
  const char* M;
  const char* proof;
  // Length of A without leading zero bytes: 256 for a full 2048-bit value, 255 when the top byte
  // is zero.
  size_t aLen;
};

constexpr const char* kSaltHex = "00a1b2c3d4e5f60718293a4b5c6d7e8f";
constexpr const char* kUserID = "u-1234";
constexpr const char* kPassword = "correct horse";
// The server's fixed secret. Together with kV and kRfcK it yields kBPublic; another multiplier
// would give another B.
constexpr const char* kB = "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20";
// The x that belongs to kSaltHex, kUserID and kPassword, and the exponent behind kV. Changing one
// of those three makes both constants stale, along with the vectors below.
constexpr const char* kX = "8a5e183c4d8abecf1d6b1b99a856550e70f6a49584603f171a14699a61b863b6";
constexpr const char* kV =
    "2b5f657d909030007fda218c7d69c488f6ca935ff05f175a0b44f2c58fb47133418455a965691705a8dec2481d26c0febb3d32e47d49d9"
    "5b99eeba43c578aa44a88eb4a156f4548621f86dc340f19dfd274d5780d238aa5b6ef5e155187c5c898ccad1618b27fa02ec7b51a2f3ce"
    "0773a7566aebea7ccdc5a3e752d95c7e2a853913bfb9c2c8323a9183267432d44e7d79a795d2ec137cd4d7a65282ac98bd72aa9b8a651c"
    "21fbac52081503b78df12a47ce2ae6c4ea22d2b06969dc0b04c2fe379848541d3c3d9c640b71e33ece5512c15cd1127dd912687c33cf54"
    "5c6977a24e083530ec58011e8a751b40e9104c3e2116eeb52e5604e6c299acb63c5cc975";
constexpr const char* kBPublic =
    "5b8ecc8efff08d01d60542ed3fce019d22e5e245ef44267f3e6a6e7d5abf3a953404dd18d205f2382c321df86922ab20b08b1caa266ed5"
    "83423dcf165276fca6e11c106109ee4ace733f6d38b5cb135726618f3db231ef243367bff559a05b31a3c6d8e0201370914bc06ed70da5"
    "053c42b27092b84f279c9b945f4223fecf2b829bb0a0e34465540a84c570d38fe03a666e36b3e6fd1c1f50c634191da3c1d429f542e8c8"
    "b209a4f6d2cc97797e21196be305dc04afb3d3493b9549c47e29426ec65f7a3a6ea2aeb29ec44053a795c647ff165b9a421c15acf951be"
    "7f4030ad9f42d179ce30459884921adbbb28ae877d7db34541f359c8d36429b09aa17284";
// Multipliers of the 2048-bit group, the first with g padded to the length of N, the second with g
// as a single byte. The first has 63 digits because its leading zero digit is left out, which does
// no harm as the values are compared as numbers.
constexpr const char* kRfcK = "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";
constexpr const char* kDefaultK = "4cba3fb2923e01fb263ddbbb185a01c131c638f2561942e437727e02ca3c266d";

// The two secrets differ in their last digit, 3 against 7, and also in letter case, which the
// parser ignores.
const Vector kVectors[] = {
    {"full-length A", "60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393",
     "4b700f8d48e69c9aae40c684ac7c7c03121e2b7602eb4c3514804ccada0ed4019193a351ecc65a6f854ede91eb096e721b22d701c7adc6"
     "4e9cedacd75f2e26bb2f5e45dd53dc8dbeafffe82aa49fca0573444691212537a73cf80e25039258205a7edf4749b30adaf25877c62fcd"
     "09d6613598bcd4baf2a9727a53706a278148992b2abb23ad5d512d269e16ca11bc0895b5a3b5ec4721cde40a8c39c796e94f0be86dbbeb"
     "33da7037018983921aba3f5053195d5ac1da4e567e3c0e75d9e0609f92e850657b2be4771f415b9cacc5c1ecedc30133bf6474f5022c65"
     "19d780760ca4d8d3b966b034bd73877c1b3b33f474b9c3c5299a1968f3e6cd3bfe84445a",
     "f8198dd265e0a5c50463bc102a2e1a5ebf0258b38bb1c546769c0eb2cb8f61b9",
     "8e786807bc30d71d519397875e111cb8bb0b93323b58886bf9f1ec07c658e74f",
     "6b25d8efee9e13129e2deac3ff3c54d00cc32e171379f4ed607c3e36f8615153",
     "40282b0e55831c5d42a92c03ff513e00224869e438a492568906bb4993c157b6", 256},
    {"A with a zero top byte", "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4397",
     "dfa0c2e5f8f674a3c53b83f0656e355bfba9c7bfd411962a9ca9ff0f79de4a114108cdc017179c9e2c5e86cc17e70de37ed6d6dc60d893"
     "05fd0d0fcbf7e7c9daacbefbdc50615545a6f051361056f698e3f2f3878ce1aafd43f34efd477fb4e1ba169230d15448d295016f91da13"
     "6ebe4da00735874055b8c6327b4e8d1e7088cbe1b3ef55475933dfe14c92500fbbe972c2a12cf3225bf5c5f4ebaa351f670a2e1cab267d"
     "095d9844124e8e7291eeef6b2d1f7cfbc9abe42abf73b57a9bb2c7b5fe13d0e7824285ff8f268771e35a67e01699e40eebe345f4c83387"
     "42562b9551520aa0ea70e5e257fc47317f0100bd3042dafc3adf0d0db5be29437497b",
     "fa4b33a7650ffcf7681932ffa33b858647bfdc8dcdf665022c12c45fda08ee46",
     "ef60eaa32eddd7ffa52a3d606108c00786a202900dcee2d15a1d77d14ee1b27f",
     "e6004cf458ba7313ddb9efb4aebd40e0de9fc60548cf343fa6e0c56e00f25cdf",
     "f3a0c0c0c79dac3bae83a5ed11eeebf1a82f2d9ae6168c525a2ffaf2ae73a783", 255},
};

TEST(SrpPasswordScheme, DerivesXAndVerifier) {
  // The text holds 16 bytes, and the leading 00 disappears when it is read as a number.
  EXPECT_EQ(SaltBytes(kSaltHex).size(), 15u);
  EXPECT_EQ(PasswordX(kSaltHex, kUserID, kPassword), NumberFromString(kX));
  EXPECT_EQ(PasswordVerifier(kSaltHex, kUserID, kPassword), kV);
  // One letter in the other case is enough to change the verifier.
  EXPECT_NE(PasswordVerifier(kSaltHex, kUserID, "correct horsE"), kV);
  const std::string s1 = NewSaltHex(), s2 = NewSaltHex();
  // Sixteen random bytes always give 32 digits, because the salt text keeps its leading zeros even
  // though SaltBytes drops them.
  EXPECT_EQ(s1.size(), 32u);
  EXPECT_EQ(s1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(s1, s2);
}

TEST(SrpMultiplier, RfcAndDefaultForms) {
  EXPECT_EQ(Rfc5054Multiplier(G2048()), NumberFromString(kRfcK));
  auto [rfc, st1] = NewSRPServer(G2048(), NumberFromString(kV), Rfc5054Multiplier(G2048()));
  auto [def, st2] = NewSRPServer(G2048(), NumberFromString(kV), std::nullopt);
  ASSERT_TRUE(st1 && st2);
  // Passing std::nullopt made the constructor hash N and the bare g by itself.
  EXPECT_EQ(StateOf(def).k, NumberFromString(kDefaultK));
  EXPECT_EQ(StateOf(rfc).k, NumberFromString(kRfcK));
  // Same b would give different B; with fresh secrets they differ anyway, so
  // compare through fixed secrets.
  auto [rfcB, s3] = internal::newSRP(true, G2048(), NumberFromString(kV), Rfc5054Multiplier(G2048()), NumberFromString(kB));
  auto [defB, s4] = internal::newSRP(true, G2048(), NumberFromString(kV), std::nullopt, NumberFromString(kB));
  EXPECT_EQ(rfcB.EphemeralPublic(), NumberFromString(kBPublic));
  EXPECT_NE(defB.EphemeralPublic(), rfcB.EphemeralPublic());
}

// Plays one sign-in from both ends in protocol order: public values, key, M, client proof, server
// proof. The order is needed, since each step reads what earlier ones left in the record.
TEST(SrpVector, BothRolesMatchIndependentValues) {
  const BigNum k = Rfc5054Multiplier(G2048());
  const core::Bytes salt = SaltBytes(kSaltHex);
  for (const Vector& vec : kVectors) {
    SCOPED_TRACE(vec.name);
    auto [server, sst] = internal::newSRP(true, G2048(), NumberFromString(kV), k, NumberFromString(kB));
    // Here x comes from the password instead of kX, so the password scheme is part of the compared
    // chain.
    auto [client, cst] = internal::newSRP(false, G2048(), PasswordX(kSaltHex, kUserID, kPassword), k, NumberFromString(vec.a));
    ASSERT_TRUE(sst && cst);
    const BigNum A = client.EphemeralPublic();
    EXPECT_EQ(A, NumberFromString(vec.A));
    EXPECT_EQ(A.Bytes().size(), vec.aLen);
    EXPECT_EQ(server.EphemeralPublic(), NumberFromString(kBPublic));

    // Each side needs the other's public value before Key, because u is a hash of both.
    ASSERT_TRUE(server.SetOthersPublic(A));
    ASSERT_TRUE(client.SetOthersPublic(server.EphemeralPublic()));
    auto sk = server.Key();
    auto ck = client.Key();
    ASSERT_TRUE(sk && ck);
    EXPECT_EQ(*sk, FromHex(vec.K));
    EXPECT_EQ(*ck, *sk);
    // Read after Key on purpose: u stays 0 until Key computes it.
    EXPECT_EQ(*StateOf(server).u, NumberFromString(vec.u));
    EXPECT_EQ(*StateOf(client).u, NumberFromString(vec.u));
    // The roles use different formulas, so equal values show that the verifier and x fit together.
    EXPECT_EQ(StateOf(server).premasterKey, StateOf(client).premasterKey);

    auto sm = server.M(salt, kUserID);
    auto cm = client.M(salt, kUserID);
    ASSERT_TRUE(sm && cm);
    EXPECT_EQ(*sm, FromHex(vec.M));
    EXPECT_EQ(*cm, *sm);

    // Sent before the server has proved itself, when ClientProof would still refuse.
    auto proof = client.ClientProofToSend();
    ASSERT_TRUE(proof);
    EXPECT_EQ(*proof, FromHex(vec.proof));
    EXPECT_TRUE(server.GoodClientProof(*proof));
    auto sproof = server.ClientProof();
    ASSERT_TRUE(sproof);
    EXPECT_EQ(*sproof, *proof);
    // Success sets the client's isServerProved flag, without which the ClientProof call below
    // would fail.
    EXPECT_TRUE(client.GoodServerProof(*sm));
    auto cproof = client.ClientProof();
    ASSERT_TRUE(cproof);
    EXPECT_EQ(*cproof, *proof);
  }
}

// A server that has taken a fixed valid A, with fresh secrets.
struct ServerFixture : ::testing::Test {
  // Taking first drops the status of making B; the tests notice a failure through the calls that
  // follow.
  SRP server = NewSRPServer(G2048(), NumberFromString(kV), Rfc5054Multiplier(G2048())).first;
  BigNum validA = NumberFromString(kVectors[0].A);
};

TEST_F(ServerFixture, RefusedPublicValueSpoilsTheRecordForGood) {
  // The list below is 0, N, 2N and 3N, each of them 0 mod N. The larger multiples show that the
  // check reduces its argument instead of comparing it with N.
  BigNum twoN, threeN;
  BN_add(twoN.get(), G2048().n.get(), G2048().n.get());
  BN_add(threeN.get(), twoN.get(), G2048().n.get());
  for (const BigNum& bad : {BigNum(), G2048().n, twoN, threeN}) {
    // Each value needs its own record, because one refusal spoils it for good.
    SRP s = NewSRPServer(G2048(), NumberFromString(kV), Rfc5054Multiplier(G2048())).first;
    EXPECT_FALSE(s.IsPublicValid(bad));
    auto st = s.SetOthersPublic(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid public exponent");
    // The valid A is accepted and stored, yet Key still fails: a good value does not undo the
    // earlier refusal.
    ASSERT_TRUE(s.SetOthersPublic(validA));
    auto key = s.Key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), "we've got bad data");
  }
}

// Outside the known (prime) groups the check is the gcd itself: 6 and 10
// share a factor with 15 without being multiples of it.
TEST(PublicValueCheck, GcdDecidesForAGroupNotKnownToBePrime) {
  // NIsPrime keeps its default of false, which sends the check to the gcd. The record points at
  // this group, which outlives it because it is declared first.
  const Group g{.g = BigNum(2), .n = BigNum(15), .Label = "test", .ExponentSize = MinExponentSize};
  SRP s = NewSRPServer(g, BigNum(4), std::nullopt).first;
  // Against 15 the gcds of 6 and 10 are 3 and 5, and 30 is already 0 mod 15. Both 7 and 16 have
  // gcd 1, and 16 also shows that a value above N may be valid.
  for (auto [value, valid] : {std::pair{6ul, false}, {10ul, false}, {30ul, false}, {7ul, true}, {16ul, true}})
    EXPECT_EQ(s.IsPublicValid(BigNum(value)), valid) << value;
  EXPECT_TRUE(G2048().NIsPrime);
}

TEST_F(ServerFixture, KeyNeedsTheOtherPublicValue) {
  // The server has its own B, but A is still 0, so the check in calculateU refuses. Key puts its
  // own prefix before that error.
  auto key = server.Key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "failed to calculate u: both A and B must be known to calculate u");
}

TEST_F(ServerFixture, CachedValuesNeverChange) {
  auto m0 = server.M(SaltBytes(kSaltHex), kUserID);
  ASSERT_FALSE(m0);
  EXPECT_EQ(m0.error().Message(), "don't try to prove anything before you have the key");
  ASSERT_TRUE(server.SetOthersPublic(validA));
  auto k1 = server.Key(), k2 = server.Key();
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_EQ(*k1, *k2);
  auto m1 = server.M(SaltBytes(kSaltHex), kUserID);
  // A different salt and name must make no difference, since the first M is cached and the
  // arguments are not looked at again.
  auto m2 = server.M(SaltBytes("ff"), "someone else");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, *m2);
}

// Key and M have to run before the proof can be built, so they are asserted one by one before it
// is dereferenced.
TEST_F(ServerFixture, GoodClientProofNeedsTheExactBytes) {
  ASSERT_TRUE(server.SetOthersPublic(validA));
  ASSERT_TRUE(server.Key());
  ASSERT_TRUE(server.M(SaltBytes(kSaltHex), kUserID));
  const core::Bytes good = *server.ClientProof();
  ASSERT_EQ(good.size(), 32u);
  core::Bytes shorter(good.begin(), good.end() - 1), longer = good, flipped = good;
  longer.push_back(0);
  // Changes one bit in the middle and leaves the length at 32, so the byte comparison has to find
  // it and not the length check.
  flipped[17] ^= 0x01;
  const struct {
    const char* name;
    core::Bytes proof;
    bool want;
  } rows[] = {{"31 bytes", shorter, false}, {"33 bytes", longer, false}, {"bit flipped", flipped, false},
              {"empty", {}, false}, {"exact", good, true}};
  // The exact proof comes last, which also shows that the refused attempts before it did not spoil
  // the record.
  for (const auto& r : rows) EXPECT_EQ(server.GoodClientProof(r.proof), r.want) << r.name;
}

// Empty text reads as 0, which stands for "verifier not known". The record is still returned, but
// B stays 0.
TEST(SrpServer, EmptyVerifierYieldsNoBAndNoKey) {
  auto [s, st] = NewSRPServer(G2048(), NumberFromString(""), Rfc5054Multiplier(G2048()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "v must be known before B can be calculated");
  ASSERT_TRUE(s.SetOthersPublic(NumberFromString(kVectors[0].A)));
  // EphemeralPublic tries to make B again, fails for the same reason and hands back 0.
  EXPECT_TRUE(s.EphemeralPublic().IsZero());
  auto key = s.Key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "failed to calculate u: both A and B must be known to calculate u");
}

// With v = 1 or a multiple of N (plus one), B no longer depends on the
// password: a client that knows none could work out S. Such a record makes
// no B and no key; the neighbours just inside the range do.
TEST(SrpServer, VerifierOutsideOneToNYieldsNoBAndNoKey) {
  const Group& g = G2048();
  const BigNum n = g.n;
  // Works on a copy, so n and twoN stay unchanged for the other rows; adding 0 gives a plain copy.
  auto plus = [&](const BigNum& a, unsigned long b) {
    BigNum r;
    BN_copy(r.get(), a.get());
    BN_add_word(r.get(), b);
    return r;
  };
  auto minus1 = [&](const BigNum& a) {
    BigNum r;
    BN_copy(r.get(), a.get());
    BN_sub_word(r.get(), 1);
    return r;
  };
  BigNum twoN;
  BN_lshift1(twoN.get(), n.get());
  const struct {
    const char* name;
    BigNum v;
    bool usable;
  } rows[] = {{"1", BigNum(1), false},        {"N", plus(n, 0), false},     {"N+1", plus(n, 1), false},
              {"2N", plus(twoN, 0), false},   {"2", BigNum(2), true},       {"N-1", minus1(n), true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(VerifierInRange(g, r.v), r.usable);
    auto [s, st] = NewSRPServer(g, r.v, Rfc5054Multiplier(g));
    EXPECT_EQ(static_cast<bool>(st), r.usable);
    // Taking A succeeds whatever the verifier is, so a missing key in the rows marked false comes
    // from the missing B and not from A.
    ASSERT_TRUE(s.SetOthersPublic(NumberFromString(kVectors[0].A)));
    EXPECT_EQ(s.EphemeralPublic().IsZero(), !r.usable);
    EXPECT_EQ(static_cast<bool>(s.Key()), r.usable);
  }
}

TEST(SrpClient, ProofWaitsForTheServerUnlessSent) {
  const Group& g = G2048();
  const BigNum k = Rfc5054Multiplier(g);
  auto [client, cst] = NewSRPClient(g, PasswordX(kSaltHex, kUserID, kPassword), k);
  auto [server, sst] = NewSRPServer(g, NumberFromString(kV), k);
  ASSERT_TRUE(cst && sst);
  ASSERT_TRUE(server.SetOthersPublic(client.EphemeralPublic()));
  ASSERT_TRUE(client.SetOthersPublic(server.EphemeralPublic()));
  ASSERT_TRUE(client.Key());
  ASSERT_TRUE(client.M(SaltBytes(kSaltHex), kUserID));
  // Every piece of the proof is present by now; what holds it back is that the server's M has not
  // been checked yet.
  auto early = client.ClientProof();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "don't construct client proof until server is proved");
  auto sent = client.ClientProofToSend();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(server.Key());
  ASSERT_TRUE(server.M(SaltBytes(kSaltHex), kUserID));
  EXPECT_TRUE(server.GoodClientProof(*sent));
  // A wrong M of the right length must be refused, and the refusal must not stop the correct one
  // from being accepted next.
  EXPECT_FALSE(client.GoodServerProof(core::Bytes(32, 0)));
  // The arguments can be empty because the server returns the M it cached above.
  EXPECT_TRUE(client.GoodServerProof(*server.M({}, "")));
  EXPECT_EQ(*client.Key(), *server.Key());
}

TEST(SrpSecrets, FreshAndSizedPerGroupAndRolesAgree) {
  for (int id : {RFC5054Group2048, RFC5054Group4096, RFC5054Group8192}) {
    const Group& g = KnownGroups().at(id);
    SCOPED_TRACE(g.Label);
    auto [s1, st1] = NewSRPServer(g, BigNum(12345), std::nullopt);
    auto [s2, st2] = NewSRPServer(g, BigNum(12345), std::nullopt);
    ASSERT_TRUE(st1 && st2);
    // For the three groups this is 8 * 32 = 256, 8 * 38 = 304 and 8 * 48 = 384 bits.
    const int maxBits = 8 * std::max(g.ExponentSize, MinExponentSize);
    EXPECT_LE(StateOf(s1).ephemeralPrivate.Bits(), maxBits);
    // A random secret has its top 32 bits all zero about once in 2^32 draws, so this lower bound
    // practically never fails by chance, yet it catches a secret drawn too short.
    EXPECT_GT(StateOf(s1).ephemeralPrivate.Bits(), maxBits - 32);
    EXPECT_NE(StateOf(s1).ephemeralPrivate, StateOf(s2).ephemeralPrivate);
    EXPECT_NE(s1.EphemeralPublic(), s2.EphemeralPublic());

    // The server's verifier for x = 7 in this group, so both roles meet.
    BnCtx ctx(BN_CTX_new());
    // The client below takes x = 7 directly, so the verifier has to be g^7 mod N for the keys to
    // agree. The exponent is a fixed test value and needs no constant-time path.
    const BigNum v = *internal::ModExp(g.g, BigNum(7), g, ctx.get(), false);
    auto [server, a] = NewSRPServer(g, v, std::nullopt);
    auto [client, b] = NewSRPClient(g, BigNum(7), std::nullopt);
    ASSERT_TRUE(server.SetOthersPublic(client.EphemeralPublic()));
    ASSERT_TRUE(client.SetOthersPublic(server.EphemeralPublic()));
    EXPECT_EQ(*server.Key(), *client.Key());
  }
}

TEST(SrpRoles, EachMakesOnlyItsOwnPublicValue) {
  auto [client, st] = NewSRPClient(G2048(), BigNum(7), std::nullopt);
  ASSERT_TRUE(st);
  // A client given a B that is not valid refuses it like a server refuses A.
  auto bad = client.SetOthersPublic(G2048().n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid public exponent");
  // A server is refused by its role before anything else is checked, so neither a key nor an M is
  // needed to see it.
  auto proof = NewSRPServer(G2048(), BigNum(5), std::nullopt).first.ClientProofToSend();
  EXPECT_FALSE(proof);
}

}  // namespace
}  // namespace srp
