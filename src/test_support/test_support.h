#pragma once
// What every test shares: temporary folders, files, environment variables,
// a fake host tree, one polling wait, and one reset of all process-wide
// state. It links core and utils only; a module with process-wide objects
// registers their reset from its testing/process_state.cpp, which every test
// binary linking that module gets (cmake/Plenx.cmake). The fork-based
// helpers are in processes.h, RSA keys in rsa_key.h.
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

// Resets every process-wide object of the binary: the clock first, then
// what the linked modules registered (lower rank first), then the flag
// watcher, device status, configuration cache and logger. Fixtures call it
// on both sides of a test, so no test inherits another's state.
void ResetProcessState();

// Adds `reset` to ResetProcessState. Ranks keep an order where one reset
// needs another module still intact: work still running stops first (10),
// then the users of stores and accounts (20-50), the stores (60), keys
// (70), the account interface (80). Called from static initialisers;
// returns true for them to hold.
bool RegisterReset(int rank, const char* name, std::function<void()> reset);

// Polls `pred` every `every` until it holds or `limit` passes; true when it
// held. Only for state nothing signals; a condition, channel, file or log
// line the code produces is a better wait.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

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

}  // namespace testsupport
