#pragma once
// The agent's list of the local accounts its directory manages: one name per
// line, each ended by a line feed, rewritten whole by the agent. The module
// reads it before anything else, so that an account the directory does not
// manage never waits for the agent and its name never leaves the machine.
#include <string>
#include <string_view>

namespace pam {

struct ListAnswer {
  enum class Kind {
    kListed,     // exactly one line of the list is the name
    kNotListed,  // the list was read and does not hold the name
    kUnknown,    // no usable list: ask the agent, as without one
  };
  Kind kind = Kind::kUnknown;
  std::string why;  // for kUnknown: what was wrong with the file
};

// The list at `path` is used only when it is a regular file of at most
// kMaxListBytes owned by root or by the calling process's effective user and
// not writable by group or others: anyone else who could write it could
// send directory users past the directory. Names compare byte for byte.
ListAnswer FindInManagedList(const std::string& path, std::string_view user);

inline constexpr size_t kMaxListBytes = 16u << 20;

}  // namespace pam
