/*
 * Keeps a secret in page-backed buffers that stay sealed except while it is being read. Set fills,
 * locks and seals a fresh buffer before taking the mutex, then swaps it in and drops the old
 * encoded copies. The encoders open the secret briefly, write base64 into new pages and cache the
 * result until a Destroy call or Set releases it. The private helpers expect the mutex to be held;
 * it is not recursive, so no public method may be called while holding it.
 */
#include "crypto/protector.h"

#include <utility>

#include "core/base64.h"

#include "core/wipe.h"
#include "crypto/internal.h"

namespace crypto {

// One run of pages from the page layer, owned: its end wipes them, unlocks
// them when locked and unmaps them. Pages whose unlock fails stay mapped, as
// releasing still-locked pages would hide the failure.
struct Protector::Buffer {
  uint8_t* data = nullptr;
  size_t len = 0;
  // Set only after lockMem succeeded, so Release does not try to unlock pages that were never
  // locked.
  bool locked = false;
  bool sealed = false;  // PROT_NONE

  // Fresh zeroed pages for `length` bytes; nullptr when none could be had.
  static std::unique_ptr<Buffer> Alloc(size_t length) {
    uint8_t* p = mem::allocMem(length);
    if (p == nullptr) return nullptr;
    auto b = std::make_unique<Buffer>();
    b->data = p;
    b->len = length;
    return b;
  }
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (auto st = Release(); !st) LOG_ERROR(Log(), "{}", st.error());
  }

  core::Status Lock() {
    if (auto st = mem::lockMem(data, len); !st) return st;
    locked = true;
    return core::Ok();
  }
  // memProtect's flag means accessible, so it gets the inverse: Seal(true) passes false. `sealed`
  // changes only on success and so keeps matching the pages.
  core::Status Seal(bool on) {
    if (auto st = mem::memProtect(data, len, !on); !st) return st;
    sealed = on;
    return core::Ok();
  }
  // Wipes, unlocks and unmaps now; the failed unlock is the error.
  core::Status Release() {
    if (data == nullptr) return core::Ok();
    // Taking the pointer out first makes a second call a no-op: the destructor runs Release again
    // after an explicit one and finds null.
    uint8_t* p = std::exchange(data, nullptr);
    // Sealed pages would fault on the wipe, so they are opened first.
    if (sealed) (void)mem::memProtect(p, len, true);
    core::Wipe(p, len);
    if (locked) {
      if (auto st = mem::unlockMem(p, len); !st) {
        const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
        return core::Fail(core::Wrapf("failed to unlock memory '0x{:x}' ({})", addr, st.error()));
      }
    }
    mem::freeMem(p, len);
    return core::Ok();
  }
};

namespace {

// Releases `b` now, reporting a failed unlock.
core::Status release(std::unique_ptr<Protector::Buffer>& b) {
  if (!b) return core::Ok();
  auto st = b->Release();
  b.reset();
  return st;
}

}  // namespace

Protector::Protector() = default;

// Defined here because the header only declares Buffer, and unique_ptr needs the complete type to
// delete it.
Protector::~Protector() = default;

core::Status Protector::allowAccess() {
  if (!passwd_) return core::Fail("credential is empty");
  return passwd_->Seal(false);
}

core::Status Protector::denyAccess() {
  if (!passwd_) return core::Fail("credential is empty");
  return passwd_->Seal(true);
}

core::Status Protector::Set(std::span<uint8_t> passwd) {
  if (passwd.empty()) return core::Fail("alloc without data");
  auto fresh = Buffer::Alloc(passwd.size());
  if (!fresh) return core::Fail("setting password failed when allocating memory");
  for (size_t i = 0; i < passwd.size(); ++i) {
    fresh->data[i] = passwd[i];
    // The volatile write keeps the compiler from dropping the zeroing as a dead store. From here
    // on the caller's bytes are gone even if locking or sealing fails below.
    static_cast<volatile uint8_t&>(passwd[i]) = 0;
  }
  if (auto st = fresh->Lock(); !st) {
    return core::Fail(core::Wrapf("setting password failed when locking memory ({})", st.error()));
  }
  if (auto st = fresh->Seal(true); !st) {
    return core::Fail(core::Wrapf("setting password failed when protecting memory ({})", st.error()));
  }

  // Taken only now, so the slow page work holds up no reader and a failure above leaves the held
  // secret untouched.
  std::lock_guard lock(mu_);
  // Encoded copies of the earlier secret would no longer match it.
  for (auto* copy : {&base64Passwd_, &base64Uint16_}) {
    if (auto st = release(*copy); !st) LOG_ERROR(Log(), "{}", st.error());
  }
  passwd_ = std::move(fresh);
  return core::Ok();
}

bool Protector::IsEmpty() const {
  std::lock_guard lock(mu_);
  return !passwd_ || passwd_->len == 0;
}

core::Result<std::unique_ptr<Protector::Buffer>> Protector::newBase64Bytes() {
  if (!passwd_) return core::Fail("credential is empty");
  const size_t n = passwd_->len;
  // Padded base64 takes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups,
  // so 44 characters, with no terminator counted.
  auto out = Buffer::Alloc(core::Base64EncodedSize(n));
  if (!out) return core::Fail("allocate memory failed");
  if (auto st = allowAccess(); !st) {
    return core::Fail(core::Wrapf("failed to new base64 bytes when un-protecting memory ({})", st.error()));
  }
  // Straight into the locked-to-be pages: no other copy of the text exists.
  core::Base64EncodeTo({passwd_->data, n}, reinterpret_cast<char*>(out->data));
  if (auto st = denyAccess(); !st) {
    return core::Fail(core::Wrapf("failed to new base64 bytes when protecting memory ({})", st.error()));
  }
  return out;
}

core::Result<std::string_view> Protector::NewBase64String() {
  std::lock_guard lock(mu_);
  if (!base64Passwd_) {
    auto made = newBase64Bytes();
    if (!made) return core::Fail(core::Wrapf("failed to new aligned memory ({})", made.error()));
    if (auto st = (*made)->Lock(); !st) {
      return core::Fail(core::Wrapf("failed to new base64 string when locking memory ({})", st.error()));
    }
    base64Passwd_ = std::move(*made);
  }
  return std::string_view(reinterpret_cast<const char*>(base64Passwd_->data), base64Passwd_->len);
}

core::Result<std::u16string_view> Protector::NewBase64UTF16() {
  std::lock_guard lock(mu_);
  if (!base64Uint16_) {
    auto made = newBase64Bytes();
    if (!made) return core::Fail(core::Wrapf("failed to new aligned memory for base64 utf16 ({})", made.error()));
    const Buffer& text = **made;
    // One extra unit for the terminator: a 3-byte secret gives 4 characters, so 5 units or 10
    // bytes. The returned view counts that unit too.
    auto wide = Buffer::Alloc((text.len + 1) * sizeof(char16_t));
    if (!wide) return core::Fail("failed to new base64 uint16");
    // The base64 alphabet is ASCII, so each byte is one UTF-16 unit; the
    // pages are fresh and already zero, which supplies the terminating unit.
    auto* dst = reinterpret_cast<char16_t*>(wide->data);
    for (size_t i = 0; i < text.len; ++i) dst[i] = static_cast<char16_t>(text.data[i]);
    if (auto st = wide->Lock(); !st) {
      return core::Fail(core::Wrapf("failed to new base64 uint16 when locking memory ({})", st.error()));
    }
    base64Uint16_ = std::move(wide);
  }
  return std::u16string_view(reinterpret_cast<const char16_t*>(base64Uint16_->data),
                             base64Uint16_->len / sizeof(char16_t));
}

core::Status Protector::DestroyBase64String() {
  std::lock_guard lock(mu_);
  return release(base64Passwd_);
}

core::Status Protector::DestroyBase64UTF16() {
  std::lock_guard lock(mu_);
  return release(base64Uint16_);
}

core::Status Protector::Destroy() {
  // Both run whatever the first returns, and each takes mu_ itself, so it must not be held here.
  // When both fail, the UTF-16 error is the one returned.
  auto first = DestroyBase64String();
  auto second = DestroyBase64UTF16();
  if (!second) return second;
  return first;
}

void Protector::DestroyProtector() {
  std::lock_guard lock(mu_);
  (void)release(passwd_);
}

// `fn` runs under mu_, so calling this Protector from inside it would deadlock. The span is
// readable only until `fn` returns.
core::Status Protector::Use(const std::function<void(std::span<const uint8_t>)>& fn) {
  std::lock_guard lock(mu_);
  if (auto st = allowAccess(); !st) return st;
  // Closes the window even if `fn` throws.
  struct Closer {
    Protector* self;
    bool armed = true;
    ~Closer() {
      if (armed) (void)self->denyAccess();
    }
  } closer{this};
  // `closer` is declared after the lock and so ends before it: on a throw the pages are sealed
  // before another thread can enter.
  fn(std::span<const uint8_t>(passwd_->data, passwd_->len));
  // Disarmed so the window is closed once, below, where a failure can be returned; the destructor
  // has to discard it.
  closer.armed = false;
  return denyAccess();
}

const uint8_t* Protector::SecretAddressForTest() const {
  std::lock_guard lock(mu_);
  return passwd_ ? passwd_->data : nullptr;
}

core::Result<std::unique_ptr<Protector>> NewProtector(std::span<uint8_t> passwd) {
  auto p = std::make_unique<Protector>();
  if (auto st = p->Set(passwd); !st) return core::Fail(st.error());
  return p;
}

}  // namespace crypto
