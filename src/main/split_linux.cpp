#include <ftw.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "auto_update/auto_update.h"
#include "core/env.h"
#include "ipc/ipc.h"
#include "logger/logger.h"
#include "main/split.h"
#include "privhelper/server.h"
#include "system/system.h"
#include "user/user.h"
#include "utils/utils.h"

namespace agent {
namespace {

PLENX_COMPONENT_LOGGER(Log, "")

constexpr char kInstalledHelper[] = "/usr/libexec/mervane-service/plenx-account-helper";
// Enough connections that a sign-out waiting out its grace period holds up
// no sync and no sign-in.
constexpr int kConnections = 4;

std::string helperProgram() {
  if (auto v = core::EnvOr("PLENX_ACCOUNT_HELPER", ""); !v.empty()) return v;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const auto beside = std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path() /
                        "plenx-account-helper";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return kInstalledHelper;
}

using Account = privhelper::ServiceIds;

Account owner;  // nftw's callback takes no context
int takeEntry(const char* path, const struct stat* st, int, FTW*) {
  if (st->st_uid != owner.uid && ::lchown(path, owner.uid, owner.gid) != 0) return errno;
  return 0;
}

// The data folder and everything in it become the account's; modes stay
// (secrets 0600). Links are changed themselves, never followed.
core::Status takeDataFolder(const Account& a) {
  auto folder = utils::GetDataFolder();
  if (!folder) return core::Fail(folder.error());
  if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) return core::Fail(core::SysError("mkdir", *folder, errno));
  owner = a;
  if (const int rc = ::nftw(folder->c_str(), takeEntry, 16, FTW_PHYS | FTW_MOUNT); rc != 0)
    return core::Fail(core::SysError("chown", *folder, rc > 0 ? rc : errno));
  return {};
}

core::Status becomeAccount(const Account& a) {
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return core::Fail(core::SysError("prctl", "keep capabilities", errno));
  if (::setgroups(0, nullptr) != 0) return core::Fail(core::SysError("setgroups", privhelper::kServiceAccount, errno));
  if (::setresgid(a.gid, a.gid, a.gid) != 0)
    return core::Fail(core::SysError("setresgid", privhelper::kServiceAccount, errno));
  if (::setresuid(a.uid, a.uid, a.uid) != 0)
    return core::Fail(core::SysError("setresuid", privhelper::kServiceAccount, errno));
  // Memory locking for the key pages; nothing else is kept.
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].permitted = data[0].effective = 1u << CAP_IPC_LOCK;
  if (::syscall(SYS_capset, &head, data) != 0) return core::Fail(core::SysError("capset", "CAP_IPC_LOCK", errno));
  (void)::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  // Changing uid makes the process dumpable again.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Nothing it runs (dpkg-deb reading a package) may gain privileges
  // through a set-user-id program or file capabilities, also when started
  // by hand, outside the unit's NoNewPrivileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return core::Fail(core::SysError("prctl", "no new privileges", errno));
  if (::setuid(0) == 0) return core::Fail("root could be taken back after giving it up");
  return {};
}

// Points the account interface, the root-only hardware facts and the
// installer at the helper.
void useHelper(privhelper::Client* client) {
  user::SetInstance(client);
  sys::SetRootOnlyReader([client](const std::string& absolute) -> std::optional<std::string> {
    // The DMI facts, or a disk's serial page: /sys/class/block/DISK/device/vpd_pg80.
    constexpr std::string_view block = "/sys/class/block/", page = "/device/vpd_pg80";
    std::string disk;
    if (absolute.starts_with(block) && absolute.ends_with(page) && absolute.size() > block.size() + page.size())
      disk = absolute.substr(block.size(), absolute.size() - block.size() - page.size());
    else if (!absolute.starts_with("/sys/class/dmi/id/"))
      return std::nullopt;
    auto facts = client->ReadHardwareFacts(disk);
    if (!facts) return std::nullopt;
    for (auto& f : *facts) {
      if (f.file == absolute) return std::move(f.value);
    }
    return std::nullopt;
  });
  auto_update::SetInstallerStarter(
      [client](const std::string& path, const std::string& signature) { return client->StartInstaller(path, signature); });
}

// The first answer, from the agent's final uid, says the helper serves
// (and has handed over the last installer run's result, which the start
// reports).
core::Status waitForHelper(privhelper::Client* client) {
  if (auto up = client->State(""); !up) return core::Fail(core::Wrapf("the account helper did not start: {}", up.error()));
  return {};
}

// Started by the service manager as the service account, beside the
// helper's own unit: the helper is reached through its socket.
core::Result<std::optional<Split>> joinHelper(const std::string& socket) {
  // The unit grants CAP_IPC_LOCK as an ambient capability, which every
  // program the agent started would get: keep it for this process alone.
  // (The inheritable bit left gives a program without file capabilities
  // nothing; capset itself is outside the unit's system call filter.)
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
    return core::Fail(core::SysError("prctl", "clear ambient capabilities", errno));
  Split split;
  split.client = std::make_unique<privhelper::Client>([socket] { return privhelper::Connect(socket); },
                                                      static_cast<size_t>(kConnections));
  useHelper(split.client.get());
  if (auto s = waitForHelper(split.client.get()); !s) return core::Fail(s.error());
  const auto account = privhelper::LookupServiceAccount();
  split.dropped = account && account->uid == ::getuid();
  LOG_INFO(Log(), "The agent runs as uid {}, its account helper behind {}", ::getuid(), socket);
  return std::optional<Split>(std::move(split));
}

}  // namespace

core::Result<std::optional<Split>> StartSplit() {
  const auto mode = core::GetEnv("PLENX_PRIVSEP");
  const bool required = mode == "1";
  if (mode == "0") return std::nullopt;
  auto none = [&](std::string why) -> core::Result<std::optional<Split>> {
    if (required) return core::Fail(core::Errorf("the agent cannot run split: {}", why));
    LOG_INFO(Log(), "The agent runs as one process: {}", why);
    return std::nullopt;
  };
  if (::geteuid() != 0) {
    if (auto socket = core::GetEnv("PLENX_ACCOUNT_HELPER_SOCKET"); socket && !socket->empty()) return joinHelper(*socket);
    return none("it does not run as root");
  }
  const std::string program = helperProgram();
  if (::access(program.c_str(), X_OK) != 0) return none(fmt::format("no account helper at {}", program));
  const auto account = privhelper::LookupServiceAccount();
  auto spawned = privhelper::Spawn(program, account ? account->uid : 0, kConnections);
  if (!spawned) return core::Fail(spawned.error());
  Split split;
  split.helper = spawned->pid;
  split.client = std::make_unique<privhelper::Client>(std::move(spawned->fds));
  privhelper::Client* client = split.client.get();
  useHelper(client);
  if (!account) {
    LOG_WARN(Log(), "No service account {}: the agent runs beside its account helper, still as root",
             privhelper::kServiceAccount);
    if (auto s = waitForHelper(client); !s) return core::Fail(s.error());
    return std::optional<Split>(std::move(split));
  }
  // What needs root before it is given up: the socket in /run, the data folder.
  if (auto s = ipc::PrepareListener(); !s) LOG_ERROR(Log(), "create ipc server failed: {}", s.error());
  if (auto s = takeDataFolder(*account); !s) return core::Fail(s.error());
  if (auto s = becomeAccount(*account); !s) return core::Fail(s.error());
  split.dropped = true;
  if (auto s = waitForHelper(client); !s) return core::Fail(s.error());
  LOG_INFO(Log(), "The agent runs as {} (uid {}), its account helper (pid {}) as root", privhelper::kServiceAccount,
           account->uid, split.helper);
  return std::optional<Split>(std::move(split));
}

}  // namespace agent
