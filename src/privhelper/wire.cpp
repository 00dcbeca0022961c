#include "privhelper/wire.h"

#include <array>
#include <functional>

#include "user/user.h"

namespace privhelper {

const core::Error& ErrorRefused() {
  static const core::Error err("refused by the account helper");
  return err;
}

const core::Error& ErrorMalformed() {
  static const core::Error err("malformed account-helper message");
  return err;
}

namespace {

enum class Kind : uint8_t { kRename = 1, kModify, kReadState, kList, kSignOut, kReadHardware, kStartInstaller };

// The fixed error values that cross the hop, by number. Numbers are never
// reused: an agent and a helper of different builds still agree.
using Sentinel = const core::Error& (*)();
constexpr std::array<Sentinel, 7> kSentinels = {
    nullptr,  // 0: none
    &user::ErrorRenameUserToExisting,
    &user::ErrorAlreadyLogout,
    &user::ErrorNoInstance,
    &ErrorRefused,
    &ErrorMalformed,
    &core::ErrDeadline,
};

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Longer texts are cut at `max`: an encoder never writes what a decoder refuses.
  void Str(std::string_view s, size_t max) {
    if (s.size() > max) s = s.substr(0, max);
    out_.push_back(static_cast<uint8_t>(s.size()));
    out_.push_back(static_cast<uint8_t>(s.size() >> 8));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void Flag(bool b) { U8(b ? 1 : 0); }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool U8(uint8_t& v) {
    if (in_.size() - pos_ < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool U32(uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool Str(std::string& s, size_t max) {
    if (in_.size() - pos_ < 2) return false;
    const size_t n = in_[pos_] | (static_cast<size_t>(in_[pos_ + 1]) << 8);
    pos_ += 2;
    if (n > max || in_.size() - pos_ < n) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool Flag(bool& b) {
    uint8_t v = 0;
    if (!U8(v) || v > 1) return false;
    b = v == 1;
    return true;
  }
  bool OptStr(std::optional<std::string>& s, size_t max) {
    bool present = false;
    if (!Flag(present)) return false;
    if (!present) return true;
    s.emplace();
    return Str(*s, max);
  }
  bool OptFlag(std::optional<bool>& b) {
    bool present = false;
    if (!Flag(present)) return false;
    if (!present) return true;
    b.emplace();
    return Flag(*b);
  }
  bool AtEnd() const { return pos_ == in_.size(); }
  size_t Remaining() const { return in_.size() - pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

core::Error malformed(std::string_view what) { return core::Wrapf("{}: {}", ErrorMalformed(), what); }

void optStr(Writer& w, const std::optional<std::string>& s, size_t max) {
  w.Flag(s.has_value());
  if (s) w.Str(*s, max);
}

// The answer's status byte; a failure's error is decoded into `err`.
core::Status readHead(Reader& r) {
  uint8_t status = 0;
  if (!r.U8(status) || status > 1) return core::Fail(malformed("answer status"));
  if (status == 0) return {};
  uint8_t id = 0;
  std::string text;
  if (!r.U8(id) || id >= kSentinels.size() || !r.Str(text, kMaxText) || !r.AtEnd())
    return core::Fail(malformed("error answer"));
  if (id == 0) return core::Fail(core::Error(std::move(text)));
  const core::Error& sentinel = kSentinels[id]();
  if (text == sentinel.Message()) return core::Fail(sentinel);
  return core::Fail(core::Error(std::move(text), sentinel));
}

}  // namespace

Bytes FrameHeader(size_t size) {
  Writer w;
  w.U32(static_cast<uint32_t>(size));
  return w.Take();
}

Bytes EncodeRequest(const Request& req) {
  Writer w;
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Rename>) {
          w.U8(static_cast<uint8_t>(Kind::kRename));
          w.Str(r.from, kMaxName);
          w.Str(r.to, kMaxName);
        } else if constexpr (std::is_same_v<T, Modify>) {
          w.U8(static_cast<uint8_t>(Kind::kModify));
          w.Str(r.name, kMaxName);
          optStr(w, r.fullName, kMaxFullName);
          optStr(w, r.privilege, kMaxPrivilege);
          w.Flag(r.enabled.has_value());
          if (r.enabled) w.Flag(*r.enabled);
        } else if constexpr (std::is_same_v<T, ReadState>) {
          w.U8(static_cast<uint8_t>(Kind::kReadState));
          w.Str(r.name, kMaxName);
        } else if constexpr (std::is_same_v<T, ListAccounts>) {
          w.U8(static_cast<uint8_t>(Kind::kList));
        } else if constexpr (std::is_same_v<T, SignOut>) {
          w.U8(static_cast<uint8_t>(Kind::kSignOut));
          w.Str(r.name, kMaxName);
          w.Flag(r.check);
        } else if constexpr (std::is_same_v<T, ReadHardware>) {
          w.U8(static_cast<uint8_t>(Kind::kReadHardware));
          w.Str(r.disk, kMaxName);
        } else {
          w.U8(static_cast<uint8_t>(Kind::kStartInstaller));
          w.Str(r.path, kMaxPath);
          w.Str(r.signature, kMaxSignature);
        }
      },
      req);
  return w.Take();
}

core::Result<Request> DecodeRequest(std::span<const uint8_t> body) {
  if (body.size() > kMaxRequest) return core::Fail(malformed("request too large"));
  Reader r(body);
  uint8_t kind = 0;
  if (!r.U8(kind)) return core::Fail(malformed("empty request"));
  Request out;
  bool ok = false;
  switch (static_cast<Kind>(kind)) {
    case Kind::kRename: {
      Rename v;
      ok = r.Str(v.from, kMaxName) && r.Str(v.to, kMaxName);
      out = std::move(v);
      break;
    }
    case Kind::kModify: {
      Modify v;
      ok = r.Str(v.name, kMaxName) && r.OptStr(v.fullName, kMaxFullName) && r.OptStr(v.privilege, kMaxPrivilege) &&
           r.OptFlag(v.enabled);
      out = std::move(v);
      break;
    }
    case Kind::kReadState: {
      ReadState v;
      ok = r.Str(v.name, kMaxName);
      out = std::move(v);
      break;
    }
    case Kind::kList:
      ok = true;
      out = ListAccounts{};
      break;
    case Kind::kSignOut: {
      SignOut v;
      ok = r.Str(v.name, kMaxName) && r.Flag(v.check);
      out = std::move(v);
      break;
    }
    case Kind::kReadHardware: {
      ReadHardware v;
      ok = r.Str(v.disk, kMaxName);
      out = std::move(v);
      break;
    }
    case Kind::kStartInstaller: {
      StartInstaller v;
      ok = r.Str(v.path, kMaxPath) && r.Str(v.signature, kMaxSignature);
      out = std::move(v);
      break;
    }
    default:
      return core::Fail(malformed("unknown request kind"));
  }
  if (!ok) return core::Fail(malformed("request fields"));
  if (!r.AtEnd()) return core::Fail(malformed("bytes after the request"));
  return out;
}

Bytes EncodeError(const core::Error& e) {
  uint8_t id = 0;
  for (uint8_t i = 1; i < kSentinels.size() && id == 0; ++i) {
    if (core::Is(e, kSentinels[i]())) id = i;
  }
  Writer w;
  w.U8(1);
  w.U8(id);
  w.Str(e.Message(), kMaxText);
  return w.Take();
}

Bytes EncodeDone() { return Bytes{0}; }

Bytes EncodeState(const AccountState& s) {
  Writer w;
  w.U8(0);
  w.Flag(s.exists);
  w.Flag(s.taken);
  w.Flag(s.enabled);
  w.Str(s.fullName, kMaxFullName);
  w.Str(s.privilege, kMaxPrivilege);
  return w.Take();
}

Bytes EncodeNames(const std::vector<std::string>& names) {
  Writer w;
  w.U8(0);
  const size_t n = std::min(names.size(), kMaxListed);
  w.U32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) w.Str(names[i], kMaxName);
  return w.Take();
}

Bytes EncodeFacts(const std::vector<HardwareFact>& facts) {
  Writer w;
  w.U8(0);
  w.U8(static_cast<uint8_t>(std::min<size_t>(facts.size(), 255)));
  for (size_t i = 0; i < facts.size() && i < 255; ++i) {
    w.Str(facts[i].file, kMaxPath);
    optStr(w, facts[i].value, kMaxText);
  }
  return w.Take();
}

core::Status DecodeDone(std::span<const uint8_t> body) {
  Reader r(body);
  if (auto head = readHead(r); !head) return head;
  if (!r.AtEnd()) return core::Fail(malformed("bytes after the answer"));
  return {};
}

core::Result<AccountState> DecodeState(std::span<const uint8_t> body) {
  Reader r(body);
  if (auto head = readHead(r); !head) return core::Fail(head.error());
  AccountState s;
  if (!r.Flag(s.exists) || !r.Flag(s.taken) || !r.Flag(s.enabled) || !r.Str(s.fullName, kMaxFullName) ||
      !r.Str(s.privilege, kMaxPrivilege) || !r.AtEnd())
    return core::Fail(malformed("account state"));
  return s;
}

core::Result<std::vector<std::string>> DecodeNames(std::span<const uint8_t> body) {
  Reader r(body);
  if (auto head = readHead(r); !head) return core::Fail(head.error());
  uint32_t n = 0;
  // Every name takes at least its 2-byte length: a count the body cannot hold allocates nothing.
  if (!r.U32(n) || n > kMaxListed || n > r.Remaining() / 2) return core::Fail(malformed("name count"));
  std::vector<std::string> names(n);
  for (auto& name : names) {
    if (!r.Str(name, kMaxName)) return core::Fail(malformed("names"));
  }
  if (!r.AtEnd()) return core::Fail(malformed("bytes after the names"));
  return names;
}

core::Result<std::vector<HardwareFact>> DecodeFacts(std::span<const uint8_t> body) {
  Reader r(body);
  if (auto head = readHead(r); !head) return core::Fail(head.error());
  uint8_t n = 0;
  if (!r.U8(n)) return core::Fail(malformed("fact count"));
  std::vector<HardwareFact> facts(n);
  for (auto& f : facts) {
    if (!r.Str(f.file, kMaxPath) || !r.OptStr(f.value, kMaxText)) return core::Fail(malformed("facts"));
  }
  if (!r.AtEnd()) return core::Fail(malformed("bytes after the facts"));
  return facts;
}

}  // namespace privhelper
