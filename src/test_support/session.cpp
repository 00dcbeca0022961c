#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "test_support/processes.h"
#include "test_support/test_support.h"

namespace testsupport {

namespace {
// A sign-out ends every process of the account on the machine; tests that
// run at once use the same uids. Bound to this process's descendants, a
// sign-out here (or in an agent started from here, which inherits it) never
// ends another test's processes.
const bool kScoped = ::setenv("PLENX_SIGNOUT_ANCESTOR", std::to_string(::getpid()).c_str(), 1) == 0;
}  // namespace

pid_t SpawnSleeperAs(uid_t uid, bool ownSession, bool ignoreHupTerm) {
  // The pipe closes when the child execs: by then it is set up.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if ((ownSession && ::setsid() < 0) || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      _exit(127);
    // Ignored signals stay ignored across exec.
    if (ignoreHupTerm && (::signal(SIGHUP, SIG_IGN) == SIG_ERR || ::signal(SIGTERM, SIG_IGN) == SIG_ERR)) _exit(127);
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(ready[1]);
  char byte;
  while (pid > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

SignedInSession::SignedInSession(const fs::path& utmp, const std::string& user, uid_t uid, int line) {
  // As a sign-in leaves it: the user's own process leading its own session.
  pid_ = SpawnSleeperAs(uid, true);
  EXPECT_GT(pid_, 0);
  utmpx u{};
  u.ut_type = USER_PROCESS;
  u.ut_pid = pid_;
  std::snprintf(u.ut_user, sizeof u.ut_user, "%s", user.c_str());
  std::snprintf(u.ut_line, sizeof u.ut_line, "pts/%d", line);
  const std::string id = std::to_string(line % 1000);  // ut_id holds 4 bytes, no terminator needed
  std::memcpy(u.ut_id, id.data(), id.size());
  EXPECT_EQ(::utmpxname(utmp.c_str()), 0);
  ::setutxent();
  EXPECT_NE(::pututxline(&u), nullptr);
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);
}

SignedInSession::~SignedInSession() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool SignedInSession::Ended() {
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
  return pid_ == 0;
}

}  // namespace testsupport
