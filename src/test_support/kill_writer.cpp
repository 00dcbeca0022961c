/*
 * Forks a child that writes in an endless loop, kills it after a random delay, reaps it, and lets
 * the caller check in the parent what the interrupted write left behind.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "test_support/processes.h"
#include "test_support/test_support.h"

namespace testsupport {

void KillWriterAtRandomPoints(int times, std::chrono::microseconds maxDelay,
                              const std::function<void(int round)>& writeOnce,
                              const std::function<void()>& check) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, maxDelay.count());
  for (int i = 0; i < times; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's test code.
      for (int round = 0;; ++round) writeOnce(round);
    }
    // A random point of the writer's loop, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    check();
    // A fatal assertion inside check returns only from check, so the failure state is what ends
    // the rounds.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace testsupport
