#pragma once
// The administrator's actions of the sign-in socket (root only, as every
// action but "auth"): what the agent knows of one directory user, and a
// full synchronisation asked for now. Neither answer carries a secret.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "ipc/records.h"

namespace ipc::handler {

// What decides whether a stored user may sign in now.
struct SignInFacts {
  bool found = false;
  std::string userStatus;
  bool hasVerifier = false;
  std::string deviceStatus;
  bool masterKeyReady = false;
  bool connected = false;
  int64_t offlineDays = 0;  // 0: no bound
  int64_t confirmedAt = 0;
  int64_t now = 0;
};

struct SignInVerdict {
  bool may = false;
  std::string why;
};

SignInVerdict JudgeSignIn(const SignInFacts& f);

// {"name": N} -> the stored record's status, privilege, local account,
// confirmation and last sign-in, and whether the user may sign in now.
class UserInfoHandler final : public IHandler {
 public:
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;
};

// Asks the sync thread for a full synchronisation with the directory and
// answers its outcome; bounded, and ended by `stop`.
class SyncNowHandler final : public IHandler {
 public:
  explicit SyncNowHandler(std::stop_token stop) : stop_(std::move(stop)) {}
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;

 private:
  std::stop_token stop_;
};

}  // namespace ipc::handler
