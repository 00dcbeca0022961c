#include <sys/socket.h>
#include <unistd.h>

#include "core/account_name.h"
#include "logger/logger.h"
#include "privhelper/client.h"
#include "privhelper/transport.h"

namespace privhelper {

PLENX_COMPONENT_LOGGER(ClientLog, "lib_privhelper")

const core::Error& ErrorHelperGone() {
  static const core::Error err("the account helper is not reachable");
  return err;
}

namespace {

// A sign-out waits for the grace period, an installer check for dpkg-deb:
// a helper silent this long is stuck, and the stream out of step.
constexpr int kAnswerSeconds = 180;

// The platform's bound for a moved-aside holder's name.
constexpr size_t kMaxMovedName = 20;

// pattern(to, count) as the platform names a moved-aside holder: %s the
// name (cut, never inside a character, so the whole fits kMaxMovedName
// bytes), %d the count, %% a percent sign.
std::string movedName(std::string_view pattern, std::string_view name, int count) {
  auto expand = [&](std::string_view n) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char d = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      if (pattern[i] == '%' && (d == 's' || d == 'd' || d == '%')) {
        out += d == 's' ? std::string(n) : d == 'd' ? std::to_string(count) : std::string("%");
        ++i;
      } else {
        out += pattern[i];
      }
    }
    return out;
  };
  std::string first = expand(name);
  if (first.size() <= kMaxMovedName) return first;
  const size_t excess = first.size() - kMaxMovedName;
  size_t keep = name.size() > excess ? name.size() - excess : 0;
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return expand(name.substr(0, keep));
}

void limitAnswer(int fd) {
  const timeval limit{kAnswerSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

Client::Client(std::vector<int> fds) : free_(std::move(fds)), open_(free_.size()) {
  for (int fd : free_) limitAnswer(fd);
}

Client::Client(Dialer dial, size_t connections) : dial_(std::move(dial)), most_(connections) {}

Client::~Client() {
  std::lock_guard lock(mu_);
  for (int fd : free_) ::close(fd);
}

core::Result<Bytes> Client::call(const Request& request) {
  int fd = -1;
  {
    std::unique_lock lock(mu_);
    const auto canDial = [this] { return dial_ && open_ < most_; };
    cv_.wait(lock, [&] { return !free_.empty() || open_ == 0 || canDial(); });
    if (!free_.empty()) {
      fd = free_.back();
      free_.pop_back();
    } else if (canDial()) {
      ++open_;
      lock.unlock();
      auto dialled = dial_();
      lock.lock();
      if (!dialled) {
        --open_;
        cv_.notify_one();
        return core::Fail(core::Wrapf("{}: {}", ErrorHelperGone(), dialled.error()));
      }
      fd = *dialled;
      limitAnswer(fd);
    } else {
      return core::Fail(ErrorHelperGone());
    }
  }
  auto answer = [&]() -> core::Result<Bytes> {
    if (auto s = SendFrame(fd, EncodeRequest(request)); !s) return core::Fail(s.error());
    return ReceiveFrame(fd, kMaxAnswer);
  }();
  std::lock_guard lock(mu_);
  if (answer) {
    free_.push_back(fd);
  } else {
    LOG_ERROR(ClientLog(), "Account helper connection lost: {}", logger::Outside(answer.error()));
    ::close(fd);
    --open_;
    answer = core::Fail(core::Wrapf("{}: {}", ErrorHelperGone(), answer.error()));
  }
  cv_.notify_one();
  return answer;
}

core::Status Client::CleanupUserSetting(const std::string&) { return core::Ok(); }

core::Status Client::Create(const user::UserCtx&, const std::string&) {
  return core::Fail("creating accounts is not among the account helper's requests");
}

core::Status Client::Remove(const user::UserCtx&) {
  return core::Fail("removing accounts is not among the account helper's requests");
}

core::Status Client::Rename(const std::string& from, const std::string& to) {
  return change(privhelper::Rename{from, to});
}

core::Status Client::ForceRename(const std::string& from, const std::string& to, const std::string& pattern,
                                 int maxConflicts) {
  auto st = Rename(from, to);
  if (st || !core::Is(st.error(), user::ErrorRenameUserToExisting())) return st;
  for (int counter = 1; counter <= maxConflicts; ++counter) {
    const std::string candidate = movedName(pattern, to, counter);
    auto moved = Rename(to, candidate);
    if (!moved) {
      if (core::Is(moved.error(), user::ErrorRenameUserToExisting())) continue;
      return moved;
    }
    LOG_INFO(ClientLog(), "Conflict user '{}' is renamed to '{}'", logger::Outside(to), logger::Outside(candidate));
    return Rename(from, to);
  }
  return core::Fail(user::ErrorRenameUserToExisting());
}

core::Status Client::change(const Request& request) {
  auto body = call(request);
  if (!body) return core::Fail(body.error());
  return DecodeDone(*body);
}

core::Result<AccountState> Client::State(const std::string& username) {
  const std::string stamp = states_.Stamp();
  if (auto kept = states_.Find(stamp, username)) return *kept;
  auto body = call(ReadState{username});
  if (!body) return core::Fail(body.error());
  return DecodeState(*body);
}

namespace {
// The platform's reads fail for an account it does not see.
core::Error missing(const std::string& username) { return core::Errorf("user '{}' not found", username); }
}  // namespace

core::Result<std::string> Client::GetDisplayName(const std::string& username) {
  auto st = State(username);
  if (!st) return core::Fail(st.error());
  if (!st->exists) return core::Fail(missing(username));
  return st->fullName;
}

core::Result<bool> Client::GetEnabled(const std::string& username) {
  auto st = State(username);
  if (!st) return core::Fail(st.error());
  if (!st->exists) return core::Fail(missing(username));
  return st->enabled;
}

core::Result<std::string> Client::GetPrivilege(const std::string& username) {
  auto st = State(username);
  if (!st) return core::Fail(st.error());
  if (!st->exists) return core::Fail(missing(username));
  return st->privilege;
}

core::Result<bool> Client::IsExists(const std::string& username) {
  auto st = State(username);
  if (!st) return core::Fail(st.error());
  return st->exists;
}

core::Result<bool> Client::IsUserInAdminGroup(const std::string& username) {
  auto privilege = GetPrivilege(username);
  if (!privilege) return core::Fail(privilege.error());
  return *privilege != "general";
}

core::Result<bool> Client::IsNameTaken(const std::string& name) {
  auto st = State(name);
  if (!st) return core::Fail(st.error());
  return st->taken || st->exists;
}

core::Result<std::vector<std::string>> Client::List() {
  auto body = call(ListAccounts{});
  if (!body) return core::Fail(body.error());
  return DecodeNames(*body);
}

core::Status Client::Logout(const std::string& username) {
  auto body = call(SignOut{username, true});
  if (!body) return core::Fail(body.error());
  return DecodeDone(*body);
}

core::Status Client::LogoutWithoutCheck(const std::string& username) {
  auto body = call(SignOut{username, false});
  if (!body) return core::Fail(body.error());
  return DecodeDone(*body);
}

core::Status Client::Modify(const user::UserCtx& user) {
  return change(privhelper::Modify{user.Username, user.DisplayName, user.Privilege, user.IsEnabled()});
}

// The full name and the enabled state are set only when they differ (the
// platform compares first as well), so an account already as the record
// says costs no trip. The privilege is always asked for: setting it also
// settles the group memberships the word does not show.
core::Status Client::SetDisplayName(const std::string& username, const std::string& fullname) {
  if (auto st = states_.Find(states_.Stamp(), username); st && st->exists && st->fullName == fullname)
    return core::Ok();
  return change(privhelper::Modify{username, fullname, std::nullopt, std::nullopt});
}

core::Status Client::SetEnabled(const std::string& username, bool enabled) {
  if (auto st = states_.Find(states_.Stamp(), username); st && st->exists && st->enabled == enabled)
    return core::Ok();
  return change(privhelper::Modify{username, std::nullopt, std::nullopt, enabled});
}

core::Status Client::SetPrivilege(const std::string& username, const std::string& privilege) {
  return change(privhelper::Modify{username, std::nullopt, privilege, std::nullopt});
}

core::Result<std::vector<HardwareFact>> Client::ReadHardwareFacts(const std::string& disk) {
  auto body = call(ReadHardware{disk});
  if (!body) return core::Fail(body.error());
  return DecodeFacts(*body);
}

core::Status Client::StartInstaller(const std::string& path, const std::string& signature) {
  auto body = call(privhelper::StartInstaller{path, signature});
  if (!body) return core::Fail(body.error());
  return DecodeDone(*body);
}

}  // namespace privhelper
