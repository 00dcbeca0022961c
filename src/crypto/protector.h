#pragma once
// Protector: one secret held in pages of its own, locked in RAM, excluded from
// core dumps and unreadable (PROT_NONE) except inside a short access window.
// Every derived copy (the base64 text, as bytes and as UTF-16) lives in locked
// pages too, and every page is wiped before it is returned to the system.
//
// Each Protector carries one lock: Set, every access window (Use) and the
// encode/destroy calls are serialised on it, so the process-wide
// MasterProtector may be replaced by one thread while others decrypt with it.
// Views returned by NewBase64String/NewBase64UTF16 stay valid until Destroy,
// the matching Destroy* call, a later Set or the Protector's end; keeping them
// alive across those is the caller's business.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/error.h"

namespace crypto {

class Protector {
 public:
  struct Buffer;
  Protector();
  // Wipes and releases the secret and both encoded copies.
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Moves `passwd` into fresh protected pages and zeroes the caller's bytes.
  // Empty input: "alloc without data". On success an earlier secret (and its
  // encoded copies) is wiped and released; on failure the Protector keeps
  // what it held before.
  core::Status Set(std::span<uint8_t> passwd);
  bool IsEmpty() const;

  // The secret's padded base64 text; made once, then the same view is returned.
  core::Result<std::string_view> NewBase64String();
  // The same text as UTF-16 units; the view ends with one zero unit.
  core::Result<std::u16string_view> NewBase64UTF16();
  core::Status DestroyBase64String();
  core::Status DestroyBase64UTF16();
  // Both of the above; the secret stays.
  core::Status Destroy();
  // Best effort: wipes and releases the secret; the Protector is empty after.
  void DestroyProtector();

  // Opens one access window, calls `fn` with the secret, closes the window.
  // The lock is held throughout. Fails with "credential is empty" when empty;
  // a window that cannot be closed is reported after `fn` ran.
  core::Status Use(const std::function<void(std::span<const uint8_t>)>& fn);

  // Test-only: where the secret's bytes live (to show that they fault).
  const uint8_t* SecretAddressForTest() const;

 private:
  core::Status allowAccess();
  core::Status denyAccess();
  core::Result<std::unique_ptr<Buffer>> newBase64Bytes();

  mutable std::mutex mu_;
  // Each owns its pages (wiped, unlocked and unmapped at its end); guarded by mu_.
  std::unique_ptr<Buffer> passwd_;
  std::unique_ptr<Buffer> base64Passwd_;
  std::unique_ptr<Buffer> base64Uint16_;
};

// A new Protector holding `passwd` (wiped as by Set).
core::Result<std::unique_ptr<Protector>> NewProtector(std::span<uint8_t> passwd);

}  // namespace crypto
