/*
 * Answers account requests from one connected peer at a time per Serve call, and moves installer
 * results to where the agent can read them. Serve checks the peer's credentials, then loops:
 * receive a frame, decode it, pass it to Handle, send the answer. Handle picks a function by
 * request type; those that change or sign out an account first turn the requested name into the
 * exact stored one and pass only that to the UserInterface. Results take a separate path:
 * WatchInstallResults waits on the staging folder and calls HandOverInstallResult for each new
 * one.
 */
#include <pwd.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/env.h"
#include "logger/logger.h"
#include "privhelper/rules.h"
#include "privhelper/server.h"
#include "privhelper/transport.h"
#include "utils/utils.h"

namespace privhelper {

PLENX_COMPONENT_LOGGER(Log, "lib_privhelper")

namespace {

core::Status checkPrivilege(const std::string& p) {
  // all_of is true for an empty range, so the empty word needs its own test. "admin" passes;
  // "Admin" and "a,b" do not.
  if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return core::Fail(core::Wrapf("{}: not a privilege word", ErrorRefused()));
  return {};
}

Bytes done(const core::Status& s) { return s ? EncodeDone() : EncodeError(s.error()); }

Bytes rename(const Rename& r, const ServerOptions& o, user::UserInterface& accounts) {
  // From here on the stored spelling in *from is used, not what the request wrote.
  auto from = ResolveManaged(o.accountsRoot, r.from);
  if (!from) return EncodeError(from.error());
  if (!user::IsAcceptableAccountName(r.to))
    return EncodeError(core::Wrapf("{}: '{}' is not an acceptable account name", ErrorRefused(), r.to));
  // *from is left out of the search below, so a rename that only changes letter case, "anna" to
  // "Anna", does not collide with itself.
  auto all = ReadAccounts(o.accountsRoot);
  if (!all) return EncodeError(all.error());
  // The identity the caller's conflict handling looks for: it may move a
  // managed holder aside, and that move is checked like any other.
  if (Taken(*all, r.to, *from)) return EncodeError(user::ErrorRenameUserToExisting());
  return done(accounts.Rename(*from, r.to));
}

// Fields that are not set stay untouched; a request with none of them set is answered as done.
Bytes modify(const Modify& m, const ServerOptions& o, user::UserInterface& accounts) {
  auto name = ResolveManaged(o.accountsRoot, m.name);
  if (!name) return EncodeError(name.error());
  if (m.privilege) {
    // Checked before the first change, so a bad privilege word leaves the account as it was.
    if (auto s = checkPrivilege(*m.privilege); !s) return EncodeError(s.error());
  }
  // With all three fields present the platform gets one Modify call in place of three separate
  // ones.
  if (m.fullName && m.privilege && m.enabled) {
    user::UserCtx ctx;
    ctx.Username = *name;
    ctx.DisplayName = *m.fullName;
    ctx.Privilege = *m.privilege;
    ctx.UserStatus = *m.enabled ? "Active" : "Disabled";
    return done(accounts.Modify(ctx));
  }
  // Same order as Modify: enabled state, privilege, full name.
  if (m.enabled) {
    // The first step that fails ends the request with its error; steps already done stay in
    // effect.
    if (auto s = accounts.SetEnabled(*name, *m.enabled); !s) return EncodeError(s.error());
  }
  if (m.privilege) {
    if (auto s = accounts.SetPrivilege(*name, *m.privilege); !s) return EncodeError(s.error());
  }
  if (m.fullName) {
    if (auto s = accounts.SetDisplayName(*name, *m.fullName); !s) return EncodeError(s.error());
  }
  return EncodeDone();
}

Bytes readState(const ReadState& r, const ServerOptions& o, user::UserInterface& accounts) {
  AccountState st;
  // A malformed name gets the same answer as a missing account, not an error.
  if (!IsStrictName(r.name)) return EncodeState(st);
  auto all = ReadAccounts(o.accountsRoot);
  if (!all) return EncodeError(all.error());
  // Counts accounts outside the managed range as well: for "Root" the answer says taken but not
  // existing, so the caller learns the name is unusable and nothing more.
  st.taken = Taken(*all, r.name, "");
  const Account* a = Find(*all, r.name);
  if (!a || !IsManaged(*a, ReadRange(o.accountsRoot))) return EncodeState(st);
  auto fullName = accounts.GetDisplayName(a->name);
  if (!fullName) return EncodeError(fullName.error());
  auto enabled = accounts.GetEnabled(a->name);
  if (!enabled) return EncodeError(enabled.error());
  auto privilege = accounts.GetPrivilege(a->name);
  if (!privilege) return EncodeError(privilege.error());
  // Set only after all three reads succeeded; a failed read is answered as an error, never as a
  // half-filled state.
  st.exists = true;
  st.fullName = *fullName;
  st.enabled = *enabled;
  st.privilege = *privilege;
  return EncodeState(st);
}

Bytes list(const ServerOptions& o, user::UserInterface& accounts) {
  auto names = accounts.List();
  if (!names) return EncodeError(names.error());
  auto all = ReadAccounts(o.accountsRoot);
  if (!all) return EncodeError(all.error());
  const Range range = ReadRange(o.accountsRoot);
  std::vector<std::string> out;
  for (auto& n : *names) {
    const Account* a = Find(*all, n);
    // Find may fall back to a name that differs in case, so the exact comparison is needed: a
    // listed name must stand in the account file just as spelled.
    if (a && a->name == n && IsManaged(*a, range) && IsStrictName(n)) out.push_back(std::move(n));
  }
  return EncodeNames(out);
}

Bytes signOut(const SignOut& r, const ServerOptions& o, user::UserInterface& accounts) {
  auto name = ResolveManaged(o.accountsRoot, r.name);
  if (!name) return EncodeError(name.error());
  return done(r.check ? accounts.Logout(*name) : accounts.LogoutWithoutCheck(*name));
}

}  // namespace

std::optional<ServiceIds> LookupServiceAccount() {
  FILE* f = std::fopen("/etc/passwd", "re");
  if (!f) return std::nullopt;
  std::optional<ServiceIds> found;
  passwd pw{};
  char buf[4096];
  passwd* got = nullptr;
  while (::fgetpwent_r(f, &pw, buf, sizeof buf, &got) == 0 && got) {
    // An entry of that name with uid 0 is passed over and the search goes on, so root is never
    // returned as the service account.
    if (std::strcmp(pw.pw_name, kServiceAccount) == 0 && pw.pw_uid != 0) {
      found = ServiceIds{pw.pw_uid, pw.pw_gid};
      break;
    }
  }
  std::fclose(f);
  return found;
}

core::Result<ServerOptions> OptionsFromEnvironment(uid_t agentUid, std::optional<pid_t> agentPid) {
  ServerOptions o;
  o.agentUid = agentUid;
  o.agentPid = agentPid;
  o.accountsRoot = core::EnvOr("PLENX_ACCOUNTS_ROOT", "/");
  o.hostRoot = core::EnvOr("PLENX_HOST_ROOT", "/");
  // Both data folder lookups must succeed, or the helper does not start.
  auto installers = utils::GetDataFolder("installers");
  if (!installers) return core::Fail(installers.error());
  o.installersFolder = *installers;
  auto folder = utils::GetDataFolder();
  if (!folder) return core::Fail(folder.error());
  // The default lies beside the data folder, not in it: "/srv/a" gives "/srv/a.helper".
  o.stagingFolder = core::EnvOr("PLENX_HELPER_STAGING", *folder + ".helper");
  return o;
}

Bytes Handle(const Request& request, const ServerOptions& options, user::UserInterface& accounts) {
  return std::visit(
      [&](const auto& r) -> Bytes {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Rename>) return rename(r, options, accounts);
        else if constexpr (std::is_same_v<T, Modify>) return modify(r, options, accounts);
        else if constexpr (std::is_same_v<T, ReadState>) return readState(r, options, accounts);
        else if constexpr (std::is_same_v<T, ListAccounts>) return list(options, accounts);
        else if constexpr (std::is_same_v<T, SignOut>) return signOut(r, options, accounts);
        else if constexpr (std::is_same_v<T, ReadHardware>) {
          auto facts = ReadFacts(r, options);
          return facts ? EncodeFacts(*facts) : EncodeError(facts.error());
        } else {
          // The last branch takes what is left, StartInstaller. A new request type without a
          // branch of its own lands here and fails to compile unless it converts to that.
          return done(StartPackage(r, options));
        }
      },
      request);
}

// Does not close `fd` on any return; that is left to the caller.
core::Status Serve(int fd, const ServerOptions& options, user::UserInterface& accounts) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return core::Fail(core::SysError("getsockopt SO_PEERCRED", "account helper socket", errno));
  // A socketpair's creator is the agent before it dropped its privileges
  // (root, or already the agent's uid); a socket's connector must be the agent.
  const bool rootCreator = peer.uid == 0 && !options.accepted;
  // With agent uid 990, a peer of uid 0 passes on a socketpair but not on an accepted connection.
  // When a pid was given it must match too, even for a root creator.
  if ((peer.uid != options.agentUid && !rootCreator) || (options.agentPid && peer.pid != *options.agentPid)) {
    LOG_ERROR(Log(), "Account helper connection from uid {} pid {} refused", peer.uid, peer.pid);
    return core::Fail(core::Wrapf("{}: connection from uid {}", ErrorRefused(), peer.uid));
  }
  // Must be on before the first receive, since ReceiveFrame holds each frame's sender against the
  // rule below.
  if (auto s = PassCredentials(fd); !s) return s;
  // An accepted connection is tied to the process that opened it, so another process of the same
  // uid cannot send on it. Otherwise the pid counts only if the agent's was given.
  const PeerRule rule{options.agentUid, options.accepted ? std::optional<pid_t>(peer.pid) : options.agentPid};
  while (true) {
    auto frame = ReceiveFrame(fd, kMaxRequest, &rule);
    if (!frame) {
      // The peer has gone, so there is nobody to answer and nothing to log.
      if (core::Is(frame.error(), ErrorPeerClosed())) return core::Fail(frame.error());
      // A sender or a frame the helper does not accept: say why, then stop
      // reading a stream whose framing can no longer be trusted.
      LOG_ERROR(Log(), "Account helper request refused: {}", logger::Outside(frame.error().Message()));
      (void)SendFrame(fd, EncodeError(frame.error()));
      return core::Fail(frame.error());
    }
    auto request = DecodeRequest(*frame);
    if (!request) {
      LOG_ERROR(Log(), "Account helper request refused: {}", logger::Outside(request.error()));
      (void)SendFrame(fd, EncodeError(request.error()));
      // Undecodable content ends the connection as well, while a request refused by Handle is
      // answered and the loop goes on.
      return core::Fail(request.error());
    }
    const Bytes answer = Handle(*request, options, accounts);
    // What the rules refused is worth a line: a sound agent asks none of it.
    if (!answer.empty() && answer[0] == 1) {
      // The answer is already encoded, so it is decoded again just to see whether a rule refused
      // it; the peer gets it unchanged either way.
      if (auto e = DecodeDone(answer); !e && core::Is(e.error(), ErrorRefused()))
        LOG_WARN(Log(), "Account helper refused a request: {}", logger::Outside(e.error().Message()));
    }
    if (auto s = SendFrame(fd, answer); !s) return s;
  }
}

// Ownership changes before the rename, so the file appears at its target already belonging to the
// agent. A gid of -1 leaves the group as it is.
void HandOverInstallResult(const ServerOptions& options, const std::string& resultFile, uid_t uid, gid_t gid) {
  const std::string staged = options.stagingFolder + "/upgrade_result";
  struct stat st {};
  // No staged file is the ordinary case when no installer has run, so it returns without a log
  // line.
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // In the root-only folder, so the name cannot be swapped under us; the
  // rename replaces whatever entry the agent left at the target, never
  // writing through it.
  if (::fchownat(AT_FDCWD, staged.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::rename(staged.c_str(), resultFile.c_str()) != 0) {
    // The file stays staged if the rename failed, so a later call can try again.
    LOG_ERROR(Log(), "The installer's result was not handed over ({})", std::strerror(errno));
  }
}

// The folder is created first because a watch needs something to attach to, even before any
// installer has run.
void WatchInstallResults(const ServerOptions& options, const std::string& resultFile, uid_t uid, gid_t gid) {
  (void)::mkdir(options.stagingFolder.c_str(), 0700);
  const int fd = ::inotify_init1(IN_CLOEXEC);
  // Covers a result renamed into place and one written directly. The hand-over's own chown and
  // rename out of the folder raise neither event, so it does not wake itself.
  if (fd < 0 || ::inotify_add_watch(fd, options.stagingFolder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    LOG_ERROR(Log(), "Installer results are handed over only at the next start ({})", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  // The events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // One read can return several events, and an event without a name has len 0.
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::strcmp(ev->name, "upgrade_result") == 0)
        HandOverInstallResult(options, resultFile, uid, gid);
      // len includes the padding after the name, so this lands on the next event. "upgrade_result"
      // takes 15 bytes with its terminator, padded to 16, which with the 16-byte header makes a
      // step of 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
}

}  // namespace privhelper
