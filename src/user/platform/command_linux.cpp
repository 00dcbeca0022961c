#include "user/platform/command_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "core/unique_fd.h"
#include "core/env.h"

namespace user::platform {

namespace {

constexpr size_t kMaxOutput = 64 * 1024;

// Ties init and destroy to the scope, so every early return in runCommand releases the object.
// Copying is off because two copies would destroy it twice.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A name with a slash is returned unchecked, and the spawn then reports a bad path. Bare names are
// sought in these folders in order, not in the agent's own PATH; empty means not found.
std::string findProgram(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + std::string(program);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

core::Result<CommandResult> runCommand(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view input) {
  const std::string path = findProgram(program);
  if (path.empty()) return core::Fail(core::Errorf("unable to find {}", program));

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return core::Fail(core::SysError("pipe", program, errno));
  core::UniqueFd outRead(out[0]), outWrite(out[1]);
  // A socket for stdin so that a child that exits early gives EPIPE on
  // send(MSG_NOSIGNAL) instead of SIGPIPE to the whole agent.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return core::Fail(core::SysError("socketpair", program, errno));
  }
  core::UniqueFd inWrite(in[0]), inRead(in[1]);

  SpawnActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), inRead.get(), 0);
  posix_spawn_file_actions_adddup2(fa.get(), outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(fa.get(), outWrite.get(), 2);
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(path);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string envPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string envLang = "LC_ALL=C";
  char* envp[] = {envPath.data(), envLang.data(), nullptr};

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), envp);
  if (rc != 0) return core::Fail(core::SysError("spawn", path, rc));
  outWrite.reset();
  inRead.reset();

  size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(inWrite.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child stopped reading; its status tells
    sent += static_cast<size_t>(n);
  }
  inWrite.reset();

  CommandResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return core::Fail(core::SysError("waitpid", path, errno));
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back()))) {
    result.output.pop_back();
  }
  return result;
}

core::Result<CommandResult> runAccountTool(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view input) {
  static std::mutex accountFilesMu;  // one account change at a time
  std::lock_guard lk(accountFilesMu);
  // Tests put stand-ins of the tools here (a busy account, a stop midway).
  if (const auto dir = core::EnvOr("PLENX_ACCOUNT_TOOLS", ""); !dir.empty()) {
    const std::string standIn = dir + "/" + std::string(program);
    if (::access(standIn.c_str(), X_OK) == 0) return runAccountToolAt(standIn, args, input);
  }
  return runAccountToolAt(program, args, input);
}

core::Result<CommandResult> runAccountToolAt(std::string_view program, const std::vector<std::string>& args,
                                             std::string_view input) {
  const auto deadline = std::chrono::steady_clock::now() + kAccountLockRetry;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    auto r = runCommand(program, args, input);
    // shadow-utils: "<tool>: cannot lock /etc/passwd; try again later."
    if (!r || r->status == 0 || r->output.find("cannot lock") == std::string::npos) return r;
    // Another program's lock gives no notice when it goes: back off briefly.
    if (std::chrono::steady_clock::now() + pause > deadline) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

std::string describe(const CommandResult& r) {
  if (r.output.empty()) return std::to_string(r.status);
  std::string text = r.output;
  for (char& c : text) {
    // Keeps error texts on one line: status 1 with "a" and "b" on two lines reads "1 (a b)".
    if (c == '\n' || c == '\r') c = ' ';
  }
  return fmt::format("{} ({})", r.status, text);
}

}  // namespace user::platform
