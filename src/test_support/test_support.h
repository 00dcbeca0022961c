#pragma once
// What every test shares: temporary folders, files, environment variables,
// a fake host tree, RSA keys, and one reset of all process-wide state.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;

class HostTree;

// A fresh folder under the system temporary folder, removed with its
// contents at scope end. Construction aborts the test binary when mkdtemp
// fails: no test can run meaningfully without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "plenx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& Path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// restores the previous value, or its absence, at scope end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string Slurp(const fs::path& p);  // "" when missing
// Writes `content` (creating the parent folders) and sets `mode`.
void Put(const fs::path& p, std::string_view content, mode_t mode = 0600);
// The permission bits of `p`; a failing stat fails the test.
mode_t ModeOf(const fs::path& p);

// Resets every process-wide object of the agent: logger, configuration
// cache, device status, flag watcher, quit manager, master protector, the
// three stores, activity state, the conversation engine, the last system
// status, the device identity, the account interface and the clock; and
// waits for bounded system queries still running. Fixtures call it on
// both sides of a test, so no test inherits another's state.
void ResetProcessState();

// A temporary root holding the data folder (PROGRAMDATA points at
// root/pd) with the process state reset before and after each test.
class DataFolderTest : public ::testing::Test {
 protected:
  DataFolderTest();
  ~DataFolderTest() override;

  // Sends the service log to root/service.log.
  void CaptureLog();
  std::string LogText() const { return Slurp(root_ / "service.log"); }
  // Points PLENX_HOST_ROOT at root/host for the rest of the test.
  HostTree UseHostRoot();
  // Points PLENX_ACCOUNTS_ROOT at root/accounts for the rest of the test.
  fs::path UseAccountsRoot();

  TempDir root_;
  ScopedEnv programData_;
  const fs::path data_;  // root/pd/Quorith/PlenxIdentityAgent, created

 private:
  std::optional<ScopedEnv> hostRoot_, accountsRoot_;
};

// A fake host tree for PLENX_HOST_ROOT: only what each test writes exists.
class HostTree {
 public:
  explicit HostTree(fs::path root) : root_(std::move(root)) {}
  const fs::path& Root() const { return root_; }

  void Write(const std::string& abs, std::string_view text);  // abs: "/proc/..."
  void Dir(const std::string& abs);
  void Link(const std::string& abs, const std::string& target);
  // A block device as sysfs shows it: the real folder under devices/, its
  // "dev" file, and the class and number links pointing at it.
  void Block(const std::string& devPath, const std::string& majMin);
  // "/" mounted from `source` (device `majMin`) between two other mounts.
  void RootMount(const std::string& majMin, const std::string& source);
  void Iface(const std::string& name, int index, const std::string& flags, const std::string& mac);
  // Links /dev/disk/by-uuid/<uuid> to /dev/<device>.
  void VolumeUuid(const std::string& uuid, const std::string& device);

  // One whole machine: firmware identity, "/" on disk vda with a serial and
  // a file system UUID, one network interface, processor, memory, OS
  // release, boot time, host name and routes.
  void MakeMachine();

 private:
  fs::path root_;
};

// The account files of an accounts root (PLENX_ACCOUNTS_ROOT) as the real
// shadow-utils find them: etc/shadow and etc/gshadow readable by the owner
// only.
struct AccountFiles {
  std::string passwd, shadow, group, gshadow;
  std::string loginDefs = "UID_MIN 1000\nUID_MAX 60000\n";
};
void PutAccountFiles(const fs::path& root, const AccountFiles& files);
// The colon-separated fields of one account-file line; an empty last field
// counts.
std::vector<std::string> AccountFields(const std::string& line);

// A temporary host tree bound to PLENX_HOST_ROOT for one scope; nested
// ones restore the outer binding.
class TempHost : private TempDir, public HostTree {
 public:
  TempHost();

 private:
  ScopedEnv env_;
};

// Runs `writeOnce(round)` for round 0, 1, 2 ... in a child process and
// kills the child with SIGKILL after a random delay of up to `maxDelay`,
// `times` times; `check` runs after each kill, as the agent's next start
// would. Stops at the first failing check.
void KillWriterAtRandomPoints(int times, std::chrono::microseconds maxDelay,
                              const std::function<void(int round)>& writeOnce,
                              const std::function<void()>& check);

// A fresh 2048-bit RSA key in the forms the agent and its peers use.
struct RsaKey {
  std::string privateDerB64;  // base64 of the PKCS#1 DER private key
  std::string privatePem;     // PKCS#1 PEM
  std::string publicPem;      // SubjectPublicKeyInfo PEM
};
RsaKey NewRsaKey();

#ifndef _WIN32
// A test binary that links these sets PLENX_SIGNOUT_ANCESTOR to its own pid
// when it loads: sign-outs in it, and in agents it starts, end only
// processes that descend from it, so tests running at once never end each
// other's processes of one uid.
//
// A `sleep 60` running as `uid` (in a session of its own when asked, and
// ignoring SIGHUP and SIGTERM when asked); returns once it has exec'd, so
// its owner and session are final. -1 on failure.
pid_t SpawnSleeperAs(uid_t uid, bool ownSession, bool ignoreHupTerm = false);

// A signed-in user as utmp records it: a process of `uid` leading its own
// session (sleep 60), with a USER_PROCESS entry for `user` on pts/`line`.
// Killed and reaped on destruction unless it already ended.
class SignedInSession {
 public:
  SignedInSession(const fs::path& utmp, const std::string& user, uid_t uid, int line);
  ~SignedInSession();
  SignedInSession(const SignedInSession&) = delete;
  SignedInSession& operator=(const SignedInSession&) = delete;
  // Whether the process has ended (reaps it).
  bool Ended();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};
#endif

}  // namespace testsupport
