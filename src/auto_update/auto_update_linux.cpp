// Starting the package installer: a new session, detached from the agent
// (a double fork, so no child is left to reap), with only a failure to
// start reported back through a close-on-exec pipe.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "auto_update/auto_update_internal.h"

extern char** environ;

namespace auto_update {
namespace {

// The program as execve needs it: a name with a "/" as given, else the
// first executable of that name on PATH.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv && *pathEnv ? pathEnv : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::filesystem::path dir(colon == 0 ? std::string_view(".") : rest.substr(0, colon));
    const std::string candidate = (dir / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

void reportAndExit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

core::Status RunInstaller(const std::string& path, const std::vector<std::string>& installer) {
  if (installer.empty()) return core::Fail("installer command is empty");
  const std::string program = resolveProgram(installer[0]);
  if (program.empty()) return core::Fail(core::SysError("start", installer[0], ENOENT));
  // Everything the children use is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> args = installer;
  args.push_back(path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return core::Fail(core::SysError("pipe", program, errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return core::Fail(core::SysError("fork", program, err));
  }
  if (middle == 0) {
    ::close(pipefd[0]);
    const pid_t child = ::fork();
    if (child < 0) reportAndExit(pipefd[1], errno);
    if (child > 0) ::_exit(0);
    // The agent blocks its stop signals and may ignore others: the
    // installer starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::setsid() < 0) reportAndExit(pipefd[1], errno);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
    // None of the agent's sockets, stores or logs reach the installer.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), environ);
    reportAndExit(pipefd[1], errno);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return core::Fail(core::SysError("start", program, err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return core::Fail(core::Errorf("start {}: the launcher ended abnormally", program));
  return {};
}

}  // namespace auto_update
