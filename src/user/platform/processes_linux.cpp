// Finding, signalling and awaiting the processes of an account through
// /proc and pidfds.
#include "user/platform/processes_linux.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/env.h"

namespace user::platform {
namespace {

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
  const auto number = core::EnvNumber("PLENX_SIGNOUT_ANCESTOR", 2);
  if (!number) return 0;
  const auto ancestor = static_cast<pid_t>(*number);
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

}  // namespace

Proc::~Proc() {
  if (fd_ >= 0) ::close(fd_);
}

bool Proc::Signal(int sig) const {
  if (fd_ >= 0) return pidfdSignal(fd_, sig) == 0 || errno == ESRCH;
  auto now = procInfo(pid_);
  if (!now || !ownedBy(*now, uid_)) return true;  // gone, or the number went to another
  return ::kill(pid_, sig) == 0 || errno == ESRCH;
}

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

// A pidfd reads as ready once its process has exited.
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

}  // namespace user::platform
