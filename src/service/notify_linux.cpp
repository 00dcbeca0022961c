// The service manager's notify protocol: readiness, stop and the watchdog,
// as datagrams to $NOTIFY_SOCKET. Every call is a no-op when the service
// manager gave no notify socket. Written here rather than linked: the
// library that offers it would load six more libraries into the agent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/env.h"
#include "service/service_internal.h"

namespace service {

namespace {

void notify(std::string_view state) {
  const std::string path = core::GetEnv("NOTIFY_SOCKET").value_or("");
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = path.size();
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addrLen);
  ::close(fd);
}

// The interval the service manager expects feeds at, in microseconds; 0
// when it watches nothing, or watches another process of the unit.
uint64_t watchdogInterval() {
  const auto usec = core::GetEnv("WATCHDOG_USEC");
  if (!usec) return 0;
  if (const auto pid = core::GetEnv("WATCHDOG_PID"); pid && std::strtoll(pid->c_str(), nullptr, 10) != ::getpid())
    return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(usec->c_str(), &end, 10);
  return end != usec->c_str() && *end == '\0' ? v : 0;
}

}  // namespace

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

void NotifyStatus(const std::string& text) {
  // One line: the protocol separates assignments by newlines.
  std::string line = "STATUS=";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  notify(line);
}

void FeedWatchdog() {
  static const uint64_t interval = watchdogInterval();
  if (interval == 0) return;
  // A few feeds per interval: one late tick must not count as a hang.
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  if (prev != 0 && now - prev < static_cast<int64_t>(interval / 4)) return;
  if (!last.compare_exchange_strong(prev, now)) return;
  notify("WATCHDOG=1");
}

}  // namespace service
