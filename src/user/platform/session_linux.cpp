// Sign-outs: the account's sessions end through logind or utmp, then every
// process of the account ends, escalating to SIGKILL after a grace period.
#include <signal.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/env.h"
#include "core/account_name.h"
#include "user/platform/accounts_linux.h"
#include "user/platform/internal.h"
#include "user/platform/logind_linux.h"
#include "user/platform/processes_linux.h"
#include "user/user.h"

namespace user::platform {

namespace {

constexpr std::chrono::milliseconds kDefaultGrace{3000};
// How long SIGKILLed processes get to leave (one in uninterruptible sleep
// may take a moment), and how many sweeps catch children forked meanwhile.
constexpr std::chrono::milliseconds kKillWait{2000};
constexpr int kKillSweeps = 8;

// logind runs when it publishes its seat folder; a test utmp file wins.
bool useLogind() { return !core::GetEnv("PLENX_UTMP") && ::access("/run/systemd/seats/", F_OK) == 0; }

// utmpxname and the entry cursor are process-wide.
std::mutex& utmpMutex() {
  static std::mutex m;
  return m;
}

// Live USER_PROCESS entries of the user: the session leaders. A dead leader
// is a stale entry.
core::Result<std::vector<pid_t>> utmpLeaders(const std::string& username) {
  const std::string path = core::EnvOr("PLENX_UTMP", _PATH_UTMPX);
  if (::access(path.c_str(), R_OK) != 0) {
    if (errno == ENOENT) return std::vector<pid_t>();  // no record of any session
    return core::Fail(core::SysError("open", path, errno));
  }
  std::vector<pid_t> leaders;
  std::lock_guard lock(utmpMutex());
  if (::utmpxname(path.c_str()) != 0) return core::Fail(core::SysError("utmpxname", path, errno));
  ::setutxent();
  while (const utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    const std::string user(u->ut_user, ::strnlen(u->ut_user, sizeof u->ut_user));
    // pid 0, 1 or a negative pid would signal far more than one session.
    if (u->ut_pid > 1 && core::SameAccountName(user, username)) leaders.push_back(u->ut_pid);
  }
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);
  return leaders;
}

core::Status fail(std::string_view why) { return core::Fail(core::Errorf("Logout user failed ({})", why)); }

// $PLENX_SIGNOUT_GRACE_MS, default 3 s; read at every sign-out.
std::chrono::milliseconds signOutGrace() {
  auto grace = kDefaultGrace;
  core::MillisFromEnv("PLENX_SIGNOUT_GRACE_MS", grace);
  return grace;
}

}  // namespace

core::Status signOut(const std::string& username) {
  auto uid = ordinaryUid(username);
  if (!uid) return core::Fail(uid.error());
  if (!*uid) return core::Ok();  // no local account: nobody to sign out
  std::vector<Proc> procs = accountProcesses(**uid);
  std::optional<core::Error> sessionError;
  if (useLogind()) {
    auto found = logind::FindSession(username);
    if (!found) {
      sessionError = found.error();
    } else if (*found) {
      LOG_INFO(Log(), "Logout: do system logout");
      // logind ends the sessions' scopes; what it leaves, or what it cannot
      // reach, the sweep below ends.
      if (auto st = logind::TerminateUser(**uid); !st) sessionError = st.error();
    }
  } else {
    auto leaders = utmpLeaders(username);
    if (!leaders) return core::Fail(leaders.error());
    // utmp is writable by the utmp group, so an entry's pid proves nothing:
    // only the account's own processes are signalled, whatever it names.
    // SIGHUP is what a hung-up terminal sends its session.
    bool any = false;
    for (const auto& p : procs) {
      const auto listed = [&](pid_t pid) { return std::find(leaders->begin(), leaders->end(), pid) != leaders->end(); };
      if (!listed(p.Pid()) && !listed(p.Session())) continue;
      if (!any) LOG_INFO(Log(), "Logout: do system logout");
      any = true;
      if (!p.Signal(SIGHUP)) return fail(std::strerror(errno));
    }
  }
  if (procs.empty()) {
    if (sessionError) return core::Fail(*sessionError);
    return core::Ok();
  }
  if (sessionError) LOG_WARN(Log(), "Logout: logind did not end the sessions of '{}' ({}); signalling", logger::Outside(username),
                            logger::Outside(*sessionError));
  // Every process of the account, in a session or not (setsid, nohup):
  // SIGTERM first, SIGKILL for whatever ignores it.
  for (const auto& p : procs)
    if (!p.Signal(SIGTERM)) return fail(std::strerror(errno));
  procs = awaitEnd(std::move(procs), signOutGrace());
  for (int sweep = 0; sweep < kKillSweeps; ++sweep) {
    // Children forked during the grace or between two sweeps.
    std::vector<Proc> more = accountProcesses(**uid);
    if (more.empty()) break;
    LOG_INFO(Log(), "Logout: {} processes of '{}' still run, killing them", more.size(), logger::Outside(username));
    for (const auto& p : more)
      if (!p.Signal(SIGKILL)) return fail(std::strerror(errno));
    procs = awaitEnd(std::move(more), kKillWait);
    if (!procs.empty()) break;
  }
  if (auto left = accountProcesses(**uid); !left.empty())
    return fail(fmt::format("{} processes of the account still run, the first {}", left.size(), left.front().Pid()));
  return core::Ok();
}

}  // namespace user::platform
