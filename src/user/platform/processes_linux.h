#pragma once
// The processes of an account: found, signalled, awaited (sign-outs).
// Linux only, module-private.
#include <sys/types.h>

#include <chrono>
#include <utility>
#include <vector>

namespace user::platform {

// A process held by a pidfd: signals reach the process that was checked,
// never a later one that reused its number. Without a pidfd (no descriptor
// left) it is held by its number and its owner is checked again before
// each signal.
class Proc {
 public:
  Proc(int fd, pid_t pid, pid_t session, uid_t uid) : fd_(fd), pid_(pid), session_(session), uid_(uid) {}
  ~Proc();
  Proc(Proc&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pid_(o.pid_), session_(o.session_), uid_(o.uid_) {}
  Proc& operator=(Proc&&) = delete;
  Proc(const Proc&) = delete;

  int Fd() const { return fd_; }
  pid_t Pid() const { return pid_; }
  pid_t Session() const { return session_; }
  // false when it could not be signalled for another reason than being gone.
  bool Signal(int sig) const;

 private:
  int fd_;  // -1: held by number (poll skips it, so it counts as running)
  pid_t pid_;
  pid_t session_;
  uid_t uid_;
};

// The live processes of `uid` but this one, init and, where
// $PLENX_SIGNOUT_ANCESTOR applies, those outside its tree.
std::vector<Proc> accountProcesses(uid_t uid);
// Waits until every process has ended or `limit` has passed; returns those
// still running.
std::vector<Proc> awaitEnd(std::vector<Proc> procs, std::chrono::milliseconds limit);

}  // namespace user::platform
