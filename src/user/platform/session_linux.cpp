// Sign-outs: the account's sessions end through logind or utmp, then every
// process of the account ends, escalating to SIGKILL after a grace period.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/env.h"
#include "user/platform/accounts_linux.h"
#include "user/platform/internal.h"
#include "user/platform/logind_linux.h"
#include "user/user.h"

namespace user::platform {

namespace {

constexpr std::chrono::milliseconds kDefaultGrace{3000};
// How long SIGKILLed processes get to leave (one in uninterruptible sleep
// may take a moment), and how many sweeps catch children forked meanwhile.
constexpr std::chrono::milliseconds kKillWait{2000};
constexpr int kKillSweeps = 8;

// logind runs when it publishes its seat folder; a test utmp file wins.
bool useLogind() { return std::getenv("PLENX_UTMP") == nullptr && ::access("/run/systemd/seats/", F_OK) == 0; }

// utmpxname and the entry cursor are process-wide.
std::mutex& utmpMutex() {
  static std::mutex m;
  return m;
}

// A process as /proc shows it: its real and effective user, its session,
// and whether it has already exited (a zombie waits only to be reaped).
struct ProcInfo {
  uid_t realUid = 0, effectiveUid = 0;
  pid_t parent = 0, session = 0;
  bool exited = false;
};

std::optional<ProcInfo> procInfo(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcInfo info;
  std::ifstream status(dir + "/status");
  bool haveUid = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      haveUid = static_cast<bool>(in >> info.realUid >> info.effectiveUid);
      break;
    }
  }
  std::ifstream statFile(dir + "/stat");
  std::string stat;
  std::getline(statFile, stat);
  // "pid (comm) state ppid pgrp session ...": comm may hold blanks and ')'.
  const size_t close = stat.rfind(')');
  if (!haveUid || close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(rest >> state >> ppid >> pgrp >> session)) return std::nullopt;
  info.parent = static_cast<pid_t>(ppid);
  info.session = static_cast<pid_t>(session);
  info.exited = state == "Z" || state == "X";
  return info;
}

bool ownedBy(const ProcInfo& p, uid_t uid) { return p.realUid == uid || p.effectiveUid == uid; }

bool descendsFrom(const ProcInfo& p, pid_t ancestor) {
  pid_t parent = p.parent;
  for (int depth = 0; depth < 64 && parent > 1; ++depth) {
    if (parent == ancestor) return true;
    auto up = procInfo(parent);
    if (!up) return false;
    parent = up->parent;
  }
  return false;
}

// $PLENX_SIGNOUT_ANCESTOR (tests only): a pid whose descendants alone a
// sign-out may end, so that tests running at once never end each other's
// processes of an account; 0 without it. It counts only when this process
// runs under that pid (a test harness and what it started): under the
// service manager nothing but init is above the agent, so the variable can
// never spare a signed-out account's processes there.
pid_t scopeAncestor() {
  const char* v = std::getenv("PLENX_SIGNOUT_ANCESTOR");
  if (v == nullptr || *v == '\0') return 0;
  const auto ancestor = static_cast<pid_t>(std::atol(v));
  if (ancestor <= 1) return 0;
  if (ancestor == ::getpid()) return ancestor;
  auto self = procInfo(::getpid());
  return self && descendsFrom(*self, ancestor) ? ancestor : 0;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  return out;
}

// Through syscall(): the C library's declarations lack C linkage in C++ on
// some releases.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

// A process held by a pidfd: signals reach the process that was checked,
// never a later one that reused its number. Without a pidfd (no descriptor
// left) it is held by its number and its owner is checked again before
// each signal.
class Proc {
 public:
  Proc(int fd, pid_t pid, pid_t session, uid_t uid) : fd_(fd), pid_(pid), session_(session), uid_(uid) {}
  ~Proc() {
    if (fd_ >= 0) ::close(fd_);
  }
  Proc(Proc&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pid_(o.pid_), session_(o.session_), uid_(o.uid_) {}
  Proc& operator=(Proc&&) = delete;
  Proc(const Proc&) = delete;

  int Fd() const { return fd_; }
  pid_t Pid() const { return pid_; }
  pid_t Session() const { return session_; }
  // false when it could not be signalled for another reason than being gone.
  bool Signal(int sig) const {
    if (fd_ >= 0) return pidfdSignal(fd_, sig) == 0 || errno == ESRCH;
    auto now = procInfo(pid_);
    if (!now || !ownedBy(*now, uid_)) return true;  // gone, or the number went to another
    return ::kill(pid_, sig) == 0 || errno == ESRCH;
  }

 private:
  int fd_;  // -1: held by number (poll skips it, so it counts as running)
  pid_t pid_;
  pid_t session_;
  uid_t uid_;
};

// The live processes of `uid`. The owner is read after the pidfd is open,
// so a number reused in between is seen as the new process it now is.
std::vector<Proc> accountProcesses(uid_t uid) {
  std::vector<Proc> out;
  const pid_t self = ::getpid();
  const pid_t ancestor = scopeAncestor();
  for (pid_t pid : allPids()) {
    if (pid <= 1 || pid == self) continue;
    auto before = procInfo(pid);
    if (!before || !ownedBy(*before, uid) || before->exited) continue;
    if (ancestor > 0 && !descendsFrom(*before, ancestor)) continue;
    const int fd = pidfdOpen(pid);
    if (fd < 0) {
      if (errno != ESRCH) out.emplace_back(-1, pid, before->session, uid);  // out of descriptors
      continue;
    }
    auto now = procInfo(pid);
    if (!now || !ownedBy(*now, uid) || now->exited) {
      ::close(fd);
      continue;
    }
    out.emplace_back(fd, pid, now->session, uid);
  }
  return out;
}

// Waits until every process has ended or `limit` has passed; returns those
// still running. A pidfd reads as ready once its process has exited.
std::vector<Proc> awaitEnd(std::vector<Proc> procs, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!procs.empty()) {
    std::vector<pollfd> fds;
    fds.reserve(procs.size());
    for (const auto& p : procs) fds.push_back({p.Fd(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // time is up (or poll cannot wait: the caller escalates)
    std::vector<Proc> running;
    for (size_t i = 0; i < procs.size(); ++i)
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) running.push_back(std::move(procs[i]));
    procs = std::move(running);
  }
  return procs;
}

// Live USER_PROCESS entries of the user: the session leaders. A dead leader
// is a stale entry.
core::Result<std::vector<pid_t>> utmpLeaders(const std::string& username) {
  const std::string path = [] {
    const char* v = std::getenv("PLENX_UTMP");
    return std::string(v && *v ? v : _PATH_UTMPX);
  }();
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
    if (u->ut_pid > 1 && EqualFold(user, username)) leaders.push_back(u->ut_pid);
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
