#pragma once
// How one sign-in attempt ended, and what PAM makes of it. The table is the
// module's contract with ordinary stacks: only a directory user who was
// refused (wrong password, account status) ends the stack; a user unknown to
// the directory or an agent out of reach falls through to the next module.
#include <string_view>

namespace pam {

struct Outcome {
  enum class Kind {
    kAnswered,     // the agent answered; `code` is its error code, 0 on success
    kUnreachable,  // no socket, connection refused, or the agent went away
    kTimedOut,     // the module's own time limit passed
    kBroken,       // the agent's answer made no sense to the client
  };
  Kind kind = Kind::kBroken;
  int code = 0;
};

struct Mapping {
  int pamResult;
  // Shown to the user through the conversation; empty when nothing is said.
  std::string_view userMessage;
  // Short words for the log line (never a secret).
  std::string_view label;
};

Mapping MapOutcome(Outcome outcome);

// The event an outcome is worth: only the directory's own verdict on one of
// its users is reported. A name the directory does not know (local-only
// accounts falling through to the next module), an agent out of reach or an
// error of the agent's own records nothing.
std::string_view EventFor(const Outcome& outcome);

// The account phase: an account the directory manages is let in only while
// its status is "Active"; everything else (not managed, agent or directory
// out of reach) is left to the other modules (PAM_IGNORE).
Mapping MapAccountStatus(bool answered, bool managed, std::string_view status);

}  // namespace pam
