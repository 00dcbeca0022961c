/*
 * Starts child processes with a merged environment, tracks their exit, and offers small helpers
 * for reading command output and talking HTTP to loopback. A process is spawned in the
 * constructor, with its output appended to a file. Its end is noticed only by polling: waiting
 * repeats the running check, which reaps the child and stores the decoded status. Running a
 * command to completion builds on this with a temporary folder for input and output.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Going through a map lets an entry in `extra` replace an inherited variable of the same name, so
// the child never sees a name twice.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
            const std::string& outputFile, const std::string& inputFile) {
  std::vector<std::string> env = Environment(extraEnv);
  // These arrays only borrow the characters of `argv` and `env`, so both must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY, 0);
  // O_APPEND keeps what an earlier child wrote to the same file, so output from several starts
  // accumulates. Descriptor 2 is duplicated from 1 afterwards, so this open must come first.
  posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The child must not inherit a blocked signal mask from a test thread.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  return pid;
}

// Folds both kinds of ending into one number: exit code 3 stays 3, while death by SIGKILL (9)
// gives 137.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extraEnv, const std::string& outputFile,
                 const std::string& inputFile) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, extraEnv, outputFile, inputFile);
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void Process::Signal(int sig) const { kill(pid_, sig); }

bool Process::Running() {
  // A child can be reaped only once, so the stored status answers later calls without another
  // waitpid on a pid the system may have reused.
  if (status_ != -1) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = Decode(st);
    return false;
  }
  return r == 0;
}

int Process::Wait(std::chrono::milliseconds limit) {
  Eventually([&] { return !Running(); }, limit);
  return status_;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::map<std::string, std::string>& extraEnv, const std::optional<std::string>& input) {
  // Declared before the process, so it is destroyed after it: a child that outlasts the limit is
  // killed before its folder goes.
  TempDir tmp;
  const std::string out = tmp / "out";
  std::string in;
  if (input) {
    in = tmp / "in";
    Put(in, *input);
  }
  Process p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), extraEnv, out, in);
  int rc = p.Wait(std::chrono::seconds(120));
  if (output) *output = Slurp(out);
  return rc;
}

namespace {
std::string FirstJsonLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] == '{') return line;
  return "";
}
}  // namespace

long JsonInt(const std::string& text, const std::string& key) {
  const std::string line = FirstJsonLine(text);
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  // Skips the key, its two quotes and the colon: for key "n" in {"n":42}, `at` is 1 and parsing
  // starts at offset 5. This is a text search, so a space before the colon means no match.
  return std::strtol(line.c_str() + at + key.size() + 3, nullptr, 10);
}

std::string Http(int port, const std::string& method, const std::string& path,
                 const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" asks the server to end the stream after its reply, which is what ends
    // the receive loop below.
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const auto split = response.find("\r\n\r\n");
  // The status line is dropped with the headers, so an error reply's body is returned like that of
  // a success.
  return split == std::string::npos ? "" : response.substr(split + 4);
}

}  // namespace testsupport
