#pragma once
// One directory sign-in over the agent's local socket, the way the sign-in
// component does it: the SRP-6a handshake, then (best effort) the activity
// event that tells the directory how the attempt went. Every value derived
// from the password is wiped before this returns.
#include <chrono>
#include <string>
#include <string_view>

#include "pam/result.h"

namespace pam {

struct SignInRequest {
  std::string_view socket;
  std::chrono::steady_clock::time_point deadline;  // covers everything below
  std::string_view user;
  std::string_view password;
  bool recordActivity = true;
  std::string_view host;  // second display argument of the event
};

struct SignInReport {
  Outcome outcome;
  // Why the exchange failed, from the transport or the agent's reason text;
  // empty on success. Never carries a secret.
  std::string detail;
  // Which event was recorded ("" when none was tried), and why not if it failed.
  std::string event;
  std::string activityError;
};

SignInReport SignIn(const SignInRequest& request);

// The directory's word on a local account for the account phase.
struct AccountReport {
  Outcome outcome;      // kAnswered with code 0 when the agent told
  bool managed = false;  // whether the directory manages the account
  std::string status;   // its status word when managed
  std::string detail;   // why not answered
};

AccountReport CheckAccount(std::string_view socket, std::chrono::steady_clock::time_point deadline,
                           std::string_view user);

}  // namespace pam
