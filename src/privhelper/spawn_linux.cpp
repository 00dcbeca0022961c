// Starting the helper: fork and exec, never a shell, with its ends of the
// socketpairs at fixed descriptors and nothing else of the agent's open.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "privhelper/client.h"
#include "privhelper/transport.h"

namespace privhelper {

core::Result<Spawned> Spawn(const std::string& program, uid_t agentUid, int connections) {
  if (connections < 1 || connections > 16) return core::Fail("the helper takes 1 to 16 connections");
  Spawned out;
  std::vector<int> theirs;
  auto closeAll = [&] {
    for (int fd : out.fds) ::close(fd);
    for (int fd : theirs) ::close(fd);
  };
  for (int i = 0; i < connections; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      const int err = errno;
      closeAll();
      return core::Fail(core::SysError("socketpair", "account helper", err));
    }
    out.fds.push_back(pair[0]);
    theirs.push_back(pair[1]);
    // Before the agent can write: a segment sent earlier carries no sender.
    if (auto s = PassCredentials(pair[1]); !s) {
      closeAll();
      return core::Fail(s.error());
    }
  }
  // Everything the child needs is built before the fork.
  std::vector<std::string> args = {program, "--agent-uid", std::to_string(agentUid), "--agent-pid",
                                   std::to_string(::getpid())};
  for (int i = 0; i < connections; ++i) {
    args.push_back("--fd");
    args.push_back(std::to_string(3 + i));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    closeAll();
    return core::Fail(core::SysError("fork", program, err));
  }
  if (pid == 0) {
    // Move the ends above every target first, then into place.
    std::vector<int> high;
    for (int fd : theirs) high.push_back(::fcntl(fd, F_DUPFD, 3 + connections));
    for (int i = 0; i < connections; ++i) {
      if (high[i] < 0 || ::dup2(high[i], 3 + i) < 0) ::_exit(127);
    }
    (void)::syscall(SYS_close_range, 3 + connections, ~0U, 0);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  for (int fd : theirs) ::close(fd);
  out.pid = pid;
  return out;
}

core::Result<int> Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return core::Fail(core::Errorf("{}: invalid socket path", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::SysError("socket", path, errno));
  // The sender's own flag: the helper turns on its side only once it has
  // accepted, and a segment sent before would carry no credentials.
  if (auto s = PassCredentials(fd); !s) {
    ::close(fd);
    return core::Fail(s.error());
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SysError("connect", path, err));
  }
  return fd;
}

}  // namespace privhelper
