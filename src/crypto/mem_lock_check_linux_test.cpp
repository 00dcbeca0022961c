#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace crypto {
namespace {

// As in a container without CAP_IPC_LOCK: no locked-memory allowance and,
// for root, the capability gone. Returns the child's verdict.
int probeWithoutPermission() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) ::_exit(2);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) ::_exit(2);
    data[0].effective &= ~(1u << CAP_IPC_LOCK);
    data[0].permitted &= ~(1u << CAP_IPC_LOCK);
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(2);
    const auto why = MemoryLockingRefused();
    const bool named = why && why->find("memory locking is not permitted") != std::string::npos &&
                       why->find("--capability=CAP_IPC_LOCK") != std::string::npos &&
                       why->find("--cap-add IPC_LOCK") != std::string::npos &&
                       why->find("LimitMEMLOCK=") != std::string::npos;
    ::_exit(named ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(MemoryLocking, RefusalIsNamedWithItsFix) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' mlock succeeds without locking anything";
#endif
  EXPECT_EQ(MemoryLockingRefused(), std::nullopt) << "this machine may lock a page";
  EXPECT_EQ(probeWithoutPermission(), 0);
}

}  // namespace
}  // namespace crypto
