#pragma once
// Fork-based helpers (Linux; library test_support_processes): a writer
// killed at random points, sleepers running as another uid, and signed-in
// sessions as utmp records them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// Runs `writeOnce(round)` for round 0, 1, 2 ... in a child process and
// kills the child with SIGKILL after a random delay of up to `maxDelay`,
// `times` times; `check` runs after each kill, as the agent's next start
// would. Stops at the first failing check.
void KillWriterAtRandomPoints(int times, std::chrono::microseconds maxDelay,
                              const std::function<void(int round)>& writeOnce,
                              const std::function<void()>& check);

// A test binary that uses these sets PLENX_SIGNOUT_ANCESTOR to its own pid
// when it loads: sign-outs in it, and in agents it starts, end only
// processes that descend from it, so tests running at once never end each
// other's processes of one uid.
//
// A `sleep 60` running as `uid` (in a session of its own when asked, and
// ignoring SIGHUP and SIGTERM when asked); returns once it has exec'd, so
// its owner and session are final. -1 on failure.
pid_t SpawnSleeperAs(uid_t uid, bool ownSession, bool ignoreHupTerm = false);

// A signed-in user as utmp records it: a process of `uid` leading its own
// session (sleep 60), with a USER_PROCESS entry for `user` on pts/`line`.
// Killed and reaped on destruction unless it already ended.
class SignedInSession {
 public:
  SignedInSession(const std::filesystem::path& utmp, const std::string& user, uid_t uid, int line);
  ~SignedInSession();
  SignedInSession(const SignedInSession&) = delete;
  SignedInSession& operator=(const SignedInSession&) = delete;
  // Whether the process has ended (reaps it).
  bool Ended();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace testsupport
