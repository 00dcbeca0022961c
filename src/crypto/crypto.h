#pragma once
// The agent's keys and its one authenticated cipher. Sealed form:
// nonce (12) || AES-GCM ciphertext || tag (16), no additional data; the AES
// variant follows the key length (16, 24 or 32 bytes).
//
// Nothing here keeps state except MasterProtector; any thread may call any of
// these. Keys and plaintexts never reach a log line or an error text.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "crypto/protector.h"

namespace crypto {

// Errors: "Failed to new cipher (...)", "Failed to new GCM (...)",
// "Failed to decrypt (...)"; a random-source failure is returned unchanged.
core::Result<core::Bytes> Encrypt(std::span<const uint8_t> input, std::span<const uint8_t> key);
core::Result<core::Bytes> Decrypt(std::span<const uint8_t> input, std::span<const uint8_t> key);

// Key 2: the content of `k2` in the data folder when that file exists, else
// 16 bytes derived from the system volume's UUID. Looked up on every call;
// the caller should wipe it after use.
core::Result<core::Bytes> GetKey2();

// Why this process may not lock memory, with the fix; nullopt when it may.
std::optional<std::string> MemoryLockingRefused();

// Pages one Protector locks at most: its secret (up to a page) and the two
// encoded copies, each in pages of its own.
inline constexpr size_t kPagesPerProtector = 3;
// Lets this process hold `protectors` Protectors locked at once. Windows
// bounds VirtualLock by the working-set minimum (50 pages by default, less
// an overhead): both working-set bounds are raised by what they lock. Linux
// has nothing to raise (mlock's allowance is what MemoryLockingRefused
// probes). The error names the figure asked for and the fix.
core::Status ReserveLockedMemory(size_t protectors);

// Seals the private key text (base64 PKCS#1 DER) with key 2 into
// `private.key` (0600), and reads it back.
core::Status SetPrivateKey(const std::string& privateKey);
core::Result<std::string> GetPrivateKey();

// The device's master key for the life of the process; empty at start.
Protector& MasterProtector();
// Base64-decodes, opens with key 2, and sets the result into MasterProtector.
// Any failure leaves MasterProtector as it was.
core::Status DecryptMasterKey(const std::string& encryptedMasterKeyString);
// Opens `input` with the master key into a new Protector.
core::Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const uint8_t> input);

// A new device random key: 32 bytes from the system's random source, sealed
// with `key` (or with the master key) and returned only in sealed form.
core::Result<core::Bytes> NewSealedRandomKey(std::span<const uint8_t> key);
core::Result<core::Bytes> NewMasterSealedRandomKey();

// "cert not found"
const core::Error& ErrCertNotFound();

// Generic access rights as callers pass them.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;

// One explicit access entry (grant to a named account).
struct ExplicitAccess {
  uint32_t AccessPermissions = 0;
  uint32_t AccessMode = 1;   // grant
  uint32_t Inheritance = 3;  // sub-containers and objects
  std::string TrusteeName;
};

// Shares a data file with the service account `username`. Linux has no file
// encryption certificates: this succeeds once the account exists in the
// accounts database ($PLENX_ACCOUNTS_ROOT/etc/passwd, default /), and fails
// with "Unable to find cert for '<user>' (cert not found)" otherwise.
core::Status AddCert(const std::string& path, const std::string& username);
// Adds POSIX ACL entries for the named accounts (users first, then groups,
// from the accounts root) to `name`; with `replace` only the owner's bits and
// the new entries remain. On a folder, entries with inheritance also go to
// its default ACL. POSIX ACLs have no protected list, so `inherit` changes
// nothing on Linux.
core::Status ApplyACL(const std::string& name, bool replace, bool inherit,
                      const std::vector<ExplicitAccess>& entries);
ExplicitAccess GrantName(uint32_t accessPermissions, const std::string& name);

// Makes OpenSSL wipe every buffer it frees (its copies of decoded keys
// included). Works only before OpenSSL's first allocation, so the process
// calls it first thing; false when too late.
bool WipeLibraryMemoryOnFree();

// Test-only: empties MasterProtector.
void ResetMasterProtectorForTest();

}  // namespace crypto
