#pragma once
// SRP-6a with SHA-256 over the RFC 5054 groups, both roles.
//
// The byte forms are this protocol's own and bind exactly: every number that
// is hashed is written big-endian without leading zero bytes (bytes(n)),
// never left-filled to the length of N, except PAD(g) in the RFC 5054
// multiplier that the sign-in handshake passes in (Rfc5054Multiplier).
//
// An SRP record belongs to one thread at a time. KnownGroups is built once
// (thread-safe) and read-only afterwards. Errors carry fixed texts; nothing
// here logs, and no error text carries a secret. Only a failing random source
// is fatal.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "core/error.h"

struct bignum_st;

namespace srp {

// A non-negative arbitrary-precision integer (value type).
class BigNum {
 public:
  BigNum();  // 0
  explicit BigNum(unsigned long value);
  ~BigNum();
  BigNum(const BigNum& other);
  BigNum& operator=(const BigNum& other);
  BigNum(BigNum&& other) noexcept;
  BigNum& operator=(BigNum&& other) noexcept;

  // Unsigned big-endian bytes; an empty span is 0.
  static BigNum FromBytes(std::span<const uint8_t> bytes);
  // bytes(n): big-endian without leading zero bytes; 0 gives no bytes.
  core::Bytes Bytes() const;
  // Lower-case hexadecimal without prefix, two digits per byte ("" for 0).
  std::string Hex() const;
  bool IsZero() const;
  int Bits() const;
  bool operator==(const BigNum& other) const;

  bignum_st* get() const { return bn_; }

 private:
  bignum_st* bn_;
};

// Removes every space, then one leading "0x", and reads the rest as
// hexadecimal (either case). Text that is not hexadecimal reads as 0.
BigNum NumberFromString(std::string_view s);

struct Montgomery;  // precomputation for modular exponentiation mod n

struct Group {
  BigNum g;
  BigNum n;
  std::string Label;
  int ExponentSize = 0;  // bytes of the secret exponent (at least MinExponentSize)
  std::shared_ptr<const Montgomery> mont;
  // n is a published prime (the known groups): gcd(x, n) = 1 exactly when
  // n does not divide x, so the public value check needs no gcd.
  bool NIsPrime = false;
};

enum GroupId : int {
  RFC5054Group1024 = 1,
  RFC5054Group1536 = 2,
  RFC5054Group2048 = 3,
  RFC5054Group3072 = 4,
  RFC5054Group4096 = 5,
  RFC5054Group6144 = 6,
  RFC5054Group8192 = 7,
};

inline constexpr int MinExponentSize = 32;

// The groups from 2048 bits up (1024 and 1536 have no entry). Built on first
// use; a prime whose size differs from its label ends the process.
const std::map<int, Group>& KnownGroups();

// k = H(bytes(N) || PAD(g)), g left-filled to the length of N.
BigNum Rfc5054Multiplier(const Group& group);

class SRP {
 public:
  SRP(SRP&&) noexcept;
  SRP& operator=(SRP&&) noexcept;
  ~SRP();

  // B for a server, A for a client; made first when still 0 (a failure then
  // leaves it 0).
  BigNum EphemeralPublic();
  // False without a group, for a value that is 0 mod N, or one sharing a
  // factor with N.
  bool IsPublicValid(const BigNum& AorB) const;
  // Takes A (server) or B (client). A refused value marks the record bad for
  // good: "invalid public exponent".
  core::Status SetOthersPublic(const BigNum& AorB);
  // The 32-byte session key K = H(bytes(S)); cached.
  core::Result<core::Bytes> Key();
  // M = H(H(H(N) xor H(g)) || H(uname) || salt || bytes(A) || bytes(B) || K);
  // cached (later arguments are ignored).
  core::Result<core::Bytes> M(std::span<const uint8_t> salt, std::string_view uname);
  // H(bytes(A) || M || K); on a client only once the server is proved.
  core::Result<core::Bytes> ClientProof();
  // Constant-time check of a received client proof; changes no state.
  bool GoodClientProof(std::span<const uint8_t> proof);

  // Client role: the proof this protocol sends before the server has proved
  // itself (the same bytes as ClientProof).
  core::Result<core::Bytes> ClientProofToSend();
  // Client role: constant-time check of the server's M; success marks the
  // server proved.
  bool GoodServerProof(std::span<const uint8_t> serverM);

  bool IsServer() const;

  struct State;

 private:
  friend struct Access;
  explicit SRP(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Whether 1 < v < N: any other verifier lets a client that knows no
// password complete the exchange.
bool VerifierInRange(const Group& group, const BigNum& v);

// A record and the error of making its own public value (the record is
// returned in every case). `k` absent: H(bytes(N) || bytes(g)). A server
// whose verifier is out of range has no B, and so no key.
std::pair<SRP, core::Status> NewSRPServer(const Group& group, const BigNum& v,
                                          const std::optional<BigNum>& k);
std::pair<SRP, core::Status> NewSRPClient(const Group& group, const BigNum& x,
                                          const std::optional<BigNum>& k);

// The directory's password scheme: hash type "sha256", no parameters.
inline constexpr std::string_view kPasswordHashType = "sha256";
// The salt as the handshake sends it: the hex read as a number, written
// without leading zero bytes.
core::Bytes SaltBytes(std::string_view saltHex);
// 16 random bytes as lower-case hex.
std::string NewSaltHex();
// x = H(SaltBytes(salt) || H(userID ":" password)).
BigNum PasswordX(std::string_view saltHex, std::string_view userID, std::string_view password);
// The same from the salt bytes as the handshake sends them.
BigNum PasswordXFromSalt(std::span<const uint8_t> salt, std::string_view userID, std::string_view password);
// v = g^x mod N in the 2048-bit group, lower-case hex without prefix.
std::string PasswordVerifier(std::string_view saltHex, std::string_view userID,
                             std::string_view password);

}  // namespace srp
