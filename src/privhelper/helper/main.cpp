// plenx-account-helper: the root half of the agent. Started by the agent
// (privhelper::Spawn) with its connections at descriptors 3, 4, ...; serves
// each on a thread of its own until the agent closes them, then exits.
// Or, as a unit of its own (--listen), handed its listening socket by the
// service manager (descriptor 3, $LISTEN_FDS): serves every connection the
// service account's processes open, until stopped.
//
//   plenx-account-helper --agent-uid UID [--agent-pid PID] --fd N [--fd N ...]
//   plenx-account-helper --listen
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "auto_update/auto_update_internal.h"
#include "core/os.h"
#include "logger/logger.h"
#include "privhelper/server.h"
#include "privhelper/transport.h"
#include "user/platform/platform.h"
#include "utils/utils.h"

namespace {
PLENX_COMPONENT_LOGGER(Log, "lib_privhelper")

bool number(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s --agent-uid UID [--agent-pid PID] --fd N [--fd N ...]\n       %s --listen\n", self,
               self);
  return 2;
}

// At most this many connections are served at once; the agent opens four.
constexpr int kMostAccepted = 16;

void handOver(const privhelper::ServerOptions& options, uid_t uid, gid_t gid) {
  // Before the first answer, so the agent's start finds the last run's result.
  if (auto result = utils::GetDataFolder(auto_update::kResultFile)) {
    privhelper::HandOverInstallResult(options, *result, uid, gid);
    std::thread([o = options, r = *result, uid, gid] { privhelper::WatchInstallResults(o, r, uid, gid); }).detach();
  }
}

// The unit's way: the socket passed by the service manager, every
// connection's opener checked to be the service account (Serve).
int listen(const char* self) {
  const auto passed = core::TakeActivatedDescriptors();
  if (passed.size() != 1) {
    std::fprintf(stderr, "%s --listen: no socket passed by the service manager\n", self);
    return 2;
  }
  const int listener = passed.front();
  const auto account = privhelper::LookupServiceAccount();
  if (!account) {
    LOG_FATAL(Log(), "Account helper cannot start: no service account {}", privhelper::kServiceAccount);
    return 1;
  }
  auto options = privhelper::OptionsFromEnvironment(account->uid, std::nullopt);
  if (!options) {
    LOG_FATAL(Log(), "Account helper cannot start: {}", options.error());
    return 1;
  }
  options->accepted = true;
  handOver(*options, account->uid, account->gid);
  user::SetInstance(&user::platform::Default());
  LOG_INFO(Log(), "Account helper serving the service account (uid {}) on its socket", account->uid);
  static std::atomic<int> serving{0};
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wait{listener, 0, 0};
        (void)::poll(&wait, 1, 100);  // no descriptor to take it with: do not spin
        continue;
      }
      LOG_FATAL(Log(), "Account helper socket failed: {}", core::SysError("accept", "account helper socket", errno));
      return 1;
    }
    if (serving.fetch_add(1) >= kMostAccepted) {
      serving.fetch_sub(1);
      LOG_ERROR(Log(), "Account helper connection refused: {} served already", kMostAccepted);
      ::close(fd);
      continue;
    }
    std::thread([fd, o = *options] {
      auto ended = privhelper::Serve(fd, o, user::platform::Default());
      if (!ended && !core::Is(ended.error(), privhelper::ErrorPeerClosed()))
        LOG_ERROR(Log(), "Account helper connection ended: {}", logger::Outside(ended.error()));
      ::close(fd);
      serving.fetch_sub(1);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No core file of a process that read the shadow file.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (argc == 2 && std::strcmp(argv[1], "--listen") == 0) return listen(argv[0]);
  long uid = -1, pid = -1;
  std::vector<int> fds;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    long v = 0;
    if (!number(argv[i + 1], v)) return usage(argv[0]);
    if (flag == "--agent-uid") uid = v;
    else if (flag == "--agent-pid") pid = v;
    else if (flag == "--fd" && v > 2) fds.push_back(static_cast<int>(v));
    else return usage(argv[0]);
  }
  if (argc % 2 == 0 || uid < 0 || fds.empty()) return usage(argv[0]);
  // It ends when the agent closes its connections, or with the agent: a
  // stop signal to the whole unit or a Ctrl+C to the process group must
  // not take it from an agent still stopping. A caught signal, not an
  // ignored one, so the programs it starts get the default back.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) (void)::sigaction(sig, &quiet, nullptr);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (pid >= 0 && ::getppid() != static_cast<pid_t>(pid)) return 1;  // the agent died before we got here
  std::optional<pid_t> agentPid;
  if (pid >= 0) agentPid = static_cast<pid_t>(pid);
  auto options = privhelper::OptionsFromEnvironment(static_cast<uid_t>(uid), agentPid);
  if (!options) {
    LOG_FATAL(Log(), "Account helper cannot start: {}", options.error());
    return 1;
  }
  handOver(*options, static_cast<uid_t>(uid), static_cast<gid_t>(-1));
  user::SetInstance(&user::platform::Default());
  LOG_INFO(Log(), "Account helper serving the agent (uid {}) on {} connections", uid, fds.size());
  std::vector<std::thread> workers;
  for (int fd : fds) {
    workers.emplace_back([fd, &options] {
      auto ended = privhelper::Serve(fd, *options, user::platform::Default());
      if (!ended && !core::Is(ended.error(), privhelper::ErrorPeerClosed()))
        LOG_ERROR(Log(), "Account helper connection ended: {}", logger::Outside(ended.error()));
      ::close(fd);
    });
  }
  for (auto& w : workers) w.join();
  std::fflush(nullptr);
  _exit(0);
}
