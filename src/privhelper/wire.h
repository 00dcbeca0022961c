#pragma once
// The requests the agent may make of the root account helper, and their
// answers, in a fixed binary encoding. The helper decodes what an
// unprivileged (possibly subverted) agent wrote, so every field has a
// bound, every byte is accounted for and anything else is refused whole.
//
// Frame: a 4-byte little-endian body length, then the body. A request body
// is at most kMaxRequest bytes, an answer body at most kMaxAnswer.
// Request body: kind (1 byte), then the kind's fields in order. Strings are
// a 2-byte little-endian length and that many bytes; a flag is one byte,
// 0 or 1. Answer body: 0 and the kind's result fields, or 1, an error
// identity (1 byte) and the error's text.
//
// Error identities are the fixed error values callers test with core::Is;
// an answer keeps the one found in the error's cause chain, and decoding
// gives back an error whose cause is the same local value.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace privhelper {

inline constexpr size_t kMaxRequest = 32 * 1024;
inline constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
// Field bounds.
inline constexpr size_t kMaxName = 64;        // an account name (the tools allow 32)
inline constexpr size_t kMaxFullName = 1024;  // a full name (the platform cuts it further)
inline constexpr size_t kMaxPrivilege = 32;
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxSignature = 16 * 1024;
inline constexpr size_t kMaxText = 4096;  // an error's text, one hardware fact
inline constexpr size_t kMaxListed = 100000;

struct Rename {
  std::string from, to;
  bool operator==(const Rename&) const = default;
};
// Each field set is brought to that value; all three at once is the
// platform's Modify (enabled state and privilege before the full name).
struct Modify {
  std::string name;
  std::optional<std::string> fullName;
  std::optional<std::string> privilege;
  std::optional<bool> enabled;
  bool operator==(const Modify&) const = default;
};
struct ReadState {
  std::string name;
  bool operator==(const ReadState&) const = default;
};
struct ListAccounts {
  bool operator==(const ListAccounts&) const = default;
};
// check=false is LogoutWithoutCheck.
struct SignOut {
  std::string name;
  bool check = true;
  bool operator==(const SignOut&) const = default;
};
// `disk` (a name under /sys/class/block, may be empty) adds its SCSI serial page.
struct ReadHardware {
  std::string disk;
  bool operator==(const ReadHardware&) const = default;
};
// `signature`: the publisher's detached signature of the file, empty when none was fetched.
struct StartInstaller {
  std::string path;
  std::string signature;
  bool operator==(const StartInstaller&) const = default;
};

using Request = std::variant<Rename, Modify, ReadState, ListAccounts, SignOut, ReadHardware, StartInstaller>;

// What ReadState answers. A name no ordinary, managed account holds reads
// as exists=false; `taken` says whether any account holds it (letter case
// ignored), a system account too.
struct AccountState {
  bool exists = false;
  bool taken = false;
  bool enabled = false;
  std::string fullName;
  std::string privilege;
  bool operator==(const AccountState&) const = default;
};
struct HardwareFact {
  std::string file;                  // the path as read, below the host root
  std::optional<std::string> value;  // none: unreadable or missing
  bool operator==(const HardwareFact&) const = default;
};

using Bytes = std::vector<uint8_t>;

// The helper refused the request by its own rules (not the platform's error).
const core::Error& ErrorRefused();  // "refused by the account helper"
// A body that breaks the encoding.
const core::Error& ErrorMalformed();  // "malformed account-helper message"

Bytes EncodeRequest(const Request& r);
core::Result<Request> DecodeRequest(std::span<const uint8_t> body);

// Answers. Each result kind has its own pair; the client knows which it asked for.
Bytes EncodeError(const core::Error& e);
Bytes EncodeDone();
Bytes EncodeState(const AccountState& s);
Bytes EncodeNames(const std::vector<std::string>& names);
Bytes EncodeFacts(const std::vector<HardwareFact>& facts);
core::Status DecodeDone(std::span<const uint8_t> body);
core::Result<AccountState> DecodeState(std::span<const uint8_t> body);
core::Result<std::vector<std::string>> DecodeNames(std::span<const uint8_t> body);
core::Result<std::vector<HardwareFact>> DecodeFacts(std::span<const uint8_t> body);

// The frame header for a body of `size` bytes.
Bytes FrameHeader(size_t size);

}  // namespace privhelper
