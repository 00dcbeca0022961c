#include "crypto/protector.h"

#include <utility>

#include "crypto/internal.h"

namespace crypto {

struct Protector::Buffer {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};

namespace {

using Buffer = Protector::Buffer;

Buffer* allocBuffer(size_t length, size_t capacity) {
  uint8_t* p = mem::allocMem(capacity);
  if (p == nullptr) return nullptr;
  return new Buffer{p, length, capacity};
}

// Wipes and unlocks; the pages are released only when the unlock worked, as
// releasing still-locked pages would hide the failure.
core::Status destroyBytes(Buffer* b) {
  mem::clearBytes(b->data, b->cap);
  if (auto st = mem::unlockMem(b->data, b->len); !st) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(b->data);
    return core::Fail(core::Wrapf("failed to unlock memory '0x{:x}' ({})", addr, st.error()));
  }
  mem::freeMem(b->data, b->cap);
  delete b;
  return core::Ok();
}

// For buffers that were never locked.
void releaseUnlocked(Buffer* b) {
  if (b == nullptr) return;
  mem::clearBytes(b->data, b->cap);
  mem::freeMem(b->data, b->cap);
  delete b;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes straight into `out` so no other copy of the text exists.
void encodeBase64(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

}  // namespace

Protector::~Protector() {
  std::lock_guard lock(mu_);
  for (Buffer** copy : {&base64Passwd_, &base64Uint16_}) {
    if (*copy != nullptr && destroyBytes(*copy)) *copy = nullptr;
  }
  destroyProtectorLocked();
}

core::Status Protector::allowAccess() {
  if (passwd_ == nullptr) return core::Fail("credential is empty");
  return mem::memProtect(passwd_->data, passwd_->cap, true);
}

core::Status Protector::denyAccess() {
  if (passwd_ == nullptr) return core::Fail("credential is empty");
  return mem::memProtect(passwd_->data, passwd_->cap, false);
}

core::Status Protector::Set(std::span<uint8_t> passwd) {
  if (passwd.empty()) return core::Fail("alloc without data");
  Buffer* fresh = allocBuffer(passwd.size(), passwd.size());
  if (fresh == nullptr) return core::Fail("setting password failed when allocating memory");
  for (size_t i = 0; i < passwd.size(); ++i) {
    fresh->data[i] = passwd[i];
    static_cast<volatile uint8_t&>(passwd[i]) = 0;
  }
  if (auto st = mem::lockMem(fresh->data, fresh->len); !st) {
    releaseUnlocked(fresh);
    return core::Fail(core::Wrapf("setting password failed when locking memory ({})", st.error()));
  }
  if (auto st = mem::memProtect(fresh->data, fresh->cap, false); !st) {
    (void)destroyBytes(fresh);
    return core::Fail(core::Wrapf("setting password failed when protecting memory ({})", st.error()));
  }

  std::lock_guard lock(mu_);
  // Encoded copies of the earlier secret would no longer match it.
  for (Buffer** copy : {&base64Passwd_, &base64Uint16_}) {
    if (*copy != nullptr) {
      if (auto st = destroyBytes(*copy); !st) LOG_ERROR(Log(), "{}", st.error());
      *copy = nullptr;
    }
  }
  destroyProtectorLocked();
  passwd_ = fresh;
  return core::Ok();
}

bool Protector::IsEmpty() const {
  std::lock_guard lock(mu_);
  return passwd_ == nullptr || passwd_->len == 0;
}

core::Result<Protector::Buffer*> Protector::newBase64Bytes() {
  if (passwd_ == nullptr) return core::Fail("credential is empty");
  const size_t n = passwd_->len;
  const size_t encodedLen = (n + 2) / 3 * 4;
  Buffer* out = allocBuffer(encodedLen, encodedLen);
  if (out == nullptr) return core::Fail("allocate memory failed");
  if (auto st = allowAccess(); !st) {
    releaseUnlocked(out);
    return core::Fail(core::Wrapf("failed to new base64 bytes when un-protecting memory ({})", st.error()));
  }
  encodeBase64(passwd_->data, n, out->data);
  if (auto st = denyAccess(); !st) {
    releaseUnlocked(out);
    return core::Fail(core::Wrapf("failed to new base64 bytes when protecting memory ({})", st.error()));
  }
  return out;
}

core::Result<std::string_view> Protector::NewBase64String() {
  std::lock_guard lock(mu_);
  if (base64Passwd_ == nullptr) {
    auto made = newBase64Bytes();
    if (!made) return core::Fail(core::Wrapf("failed to new aligned memory ({})", made.error()));
    if (auto st = mem::lockMem((*made)->data, (*made)->len); !st) {
      releaseUnlocked(*made);
      return core::Fail(core::Wrapf("failed to new base64 string when locking memory ({})", st.error()));
    }
    base64Passwd_ = *made;
  }
  return std::string_view(reinterpret_cast<const char*>(base64Passwd_->data), base64Passwd_->len);
}

core::Result<std::u16string_view> Protector::NewBase64UTF16() {
  std::lock_guard lock(mu_);
  if (base64Uint16_ == nullptr) {
    auto made = newBase64Bytes();
    if (!made) return core::Fail(core::Wrapf("failed to new aligned memory for base64 utf16 ({})", made.error()));
    Buffer* text = *made;
    const size_t units = text->len + 1;
    Buffer* wide = allocBuffer(units * sizeof(char16_t), units * sizeof(char16_t));
    if (wide == nullptr) {
      releaseUnlocked(text);
      return core::Fail("failed to new base64 uint16");
    }
    // The base64 alphabet is ASCII, so each byte is one UTF-16 unit; the
    // pages are fresh and already zero, which supplies the terminating unit.
    auto* dst = reinterpret_cast<char16_t*>(wide->data);
    for (size_t i = 0; i < text->len; ++i) dst[i] = static_cast<char16_t>(text->data[i]);
    releaseUnlocked(text);
    if (auto st = mem::lockMem(wide->data, wide->len); !st) {
      releaseUnlocked(wide);
      return core::Fail(core::Wrapf("failed to new base64 uint16 when locking memory ({})", st.error()));
    }
    base64Uint16_ = wide;
  }
  return std::u16string_view(reinterpret_cast<const char16_t*>(base64Uint16_->data),
                             base64Uint16_->len / sizeof(char16_t));
}

core::Status Protector::DestroyBase64String() {
  std::lock_guard lock(mu_);
  if (base64Passwd_ == nullptr) return core::Ok();
  auto st = destroyBytes(base64Passwd_);
  base64Passwd_ = nullptr;
  return st;
}

core::Status Protector::DestroyBase64UTF16() {
  std::lock_guard lock(mu_);
  if (base64Uint16_ == nullptr) return core::Ok();
  auto st = destroyBytes(base64Uint16_);
  base64Uint16_ = nullptr;
  return st;
}

core::Status Protector::Destroy() {
  auto first = DestroyBase64String();
  auto second = DestroyBase64UTF16();
  if (!second) return second;
  return first;
}

void Protector::DestroyProtector() {
  std::lock_guard lock(mu_);
  destroyProtectorLocked();
}

void Protector::destroyProtectorLocked() {
  if (passwd_ == nullptr) return;
  (void)allowAccess();
  mem::clearBytes(passwd_->data, passwd_->cap);
  (void)mem::unlockMem(passwd_->data, passwd_->len);
  mem::freeMem(passwd_->data, passwd_->cap);
  delete passwd_;
  passwd_ = nullptr;
}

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
  fn(std::span<const uint8_t>(passwd_->data, passwd_->len));
  closer.armed = false;
  return denyAccess();
}

const uint8_t* Protector::SecretAddressForTest() const {
  std::lock_guard lock(mu_);
  return passwd_ == nullptr ? nullptr : passwd_->data;
}

core::Result<std::unique_ptr<Protector>> NewProtector(std::span<uint8_t> passwd) {
  auto p = std::make_unique<Protector>();
  if (auto st = p->Set(passwd); !st) return core::Fail(st.error());
  return p;
}

}  // namespace crypto
