// Starting the package installer detached from the agent: in a transient
// systemd unit when systemd runs (the agent's own unit would take it down
// when the package restarts the service), else in a new session (a double
// fork, so no child is left to reap), with only a failure to start
// reported back through a close-on-exec pipe. A wrapper records how it ended.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "auto_update/auto_update_internal.h"
#include "core/env.h"
#include "utils/utils.h"

extern char** environ;

namespace auto_update {
namespace {

// The program as execve needs it: a name with a "/" as given, else the
// first executable of that name on PATH.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string pathEnv = core::EnvOr("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::string_view rest = pathEnv;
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

constexpr char kServiceUnit[] = "mervane-service.service";
constexpr char kUpgradeUnit[] = "--unit=mervane-service-upgrade";

// Runs as `sh -c WRAPPER sh RESULT UNIT INSTALLER... PACKAGE`: the
// installer's exit status, the package and the last lines of its output go
// to RESULT (whole, by rename). A failed run restarts UNIT, when named, so
// that the agent there reports the failure now rather than at some later
// start (an apt-get that refused changed nothing and stopped nothing).
constexpr char kWrapper[] = R"(umask 077
result=$1 unit=$2
shift 2
for pkg in "$@"; do :; done
export DEBIAN_FRONTEND=noninteractive
"$@" </dev/null >"$result.log" 2>&1
rc=$?
{ echo "exit $rc"; echo "package $pkg"; tail -n 20 "$result.log"; } >"$result.tmp"
rm -f "$result.log"
mv -f "$result.tmp" "$result"
if [ "$rc" -ne 0 ] && [ -n "$unit" ]; then systemctl restart "$unit"; fi
exit "$rc"
)";

bool systemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

core::Status startDetached(const std::vector<std::string>& command);

}  // namespace

std::string defaultSigningKey() { return kDefaultSigningKey; }

std::string machineArch() {
  static const std::string arch = [] {
    auto a = runCapture({"dpkg", "--print-architecture"}, std::chrono::seconds(10));
    if (a && !a->empty()) return *a;
#if defined(__aarch64__)
    return std::string("arm64");
#else
    return std::string("amd64");
#endif
  }();
  return arch;
}

void makeInstallersFolder(const std::string& path) { (void)::mkdir(path.c_str(), 0755); }

core::Status holdPackage(const std::string&) { return {}; }
void releasePackage(const std::string&) {}

bool installSucceeded(int64_t status) { return status == 0; }

// The wrapper records the end itself, and a failed run restarts the
// service, which reports it.
bool awaitInstaller(std::stop_token) { return false; }

std::optional<core::Result<InstallResult>> takeResult(const std::string& resultFile, std::stop_token) {
  auto text = utils::ReadFileToBytes(resultFile);
  if (!text) return std::nullopt;
  (void)::unlink(resultFile.c_str());
  return parseResult(*text);
}

std::vector<std::string> defaultInstaller() {
  // apt-get resolves the package's dependencies or changes nothing; dpkg -i
  // would leave a package with unmet ones unpacked and unconfigured.
  if (!resolveProgram("apt-get").empty())
    return {"apt-get", "install", "--yes", "--no-remove", "--allow-downgrades"};
  return {"dpkg", "-i"};
}

namespace {

// The exec form of `args`, pointing into it (so `args` must outlive it).
std::vector<char*> argVector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

core::Result<std::string> runCapture(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  if (command.empty()) return core::Fail("command is empty");
  const std::string program = resolveProgram(command[0]);
  if (program.empty()) return core::Fail(core::SysError("start", command[0], ENOENT));
  std::vector<std::string> args = command;
  std::vector<char*> argv = argVector(args);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return core::Fail(core::SysError("pipe", program, errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return core::Fail(core::SysError("start", program, rc));
  }
  std::string text;
  bool timedOut = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (char buf[4096];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = true;
      break;
    }
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (text.size() < 64 * 1024) text.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return core::Fail(core::Errorf("{} took longer than {} ms", program, limit.count()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return core::Fail(core::Errorf("{} failed ({}): {}", program,
                                   WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                     : fmt::format("signal {}", WTERMSIG(status)),
                                   text));
  return text;
}

core::Status RunInstaller(const std::string& path, const std::vector<std::string>& installer,
                          const std::string& resultFile) {
  if (installer.empty()) return core::Fail("installer command is empty");
  // A missing installer is reported now, not only in the result file.
  const std::string program = resolveProgram(installer[0]);
  if (program.empty()) return core::Fail(core::SysError("start", installer[0], ENOENT));
  if (::access(program.c_str(), X_OK) != 0) return core::Fail(core::SysError("start", program, errno));
  const bool underSystemd = systemdRuns() && !resolveProgram("systemd-run").empty();
  std::vector<std::string> command{"/bin/sh", "-c", kWrapper, "sh", resultFile, underSystemd ? kServiceUnit : ""};
  command.insert(command.end(), installer.begin(), installer.end());
  command.push_back(path);
  if (underSystemd) {
    // The fixed unit name also keeps a second installer from starting
    // while one still runs.
    command.insert(command.begin(), {"systemd-run", kUpgradeUnit, "--collect", "--quiet", "--"});
    if (auto s = runCapture(command, std::chrono::seconds(30)); !s) return core::Fail(s.error());
    return {};
  }
  return startDetached(command);
}

namespace {

core::Status startDetached(const std::vector<std::string>& command) {
  const std::string program = resolveProgram(command[0]);
  if (program.empty()) return core::Fail(core::SysError("start", command[0], ENOENT));
  // Everything the children use is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> args = command;
  std::vector<char*> argv = argVector(args);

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

}  // namespace
}  // namespace auto_update
