#include "user/platform/platform.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "user/platform/command_linux.h"
#include "user/platform/internal.h"
#include "test_support/processes.h"
#include "test_support/test_support.h"

extern char** environ;

namespace user::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAliceHash = "$6$fixturesalt$9hFqj4Jb5d0qvNc3Jt2ZqN0wqX8m0m3o4jTn2x8bqk0";

// The line of `name` in an account file, or "".
std::string lineOf(const fs::path& file, const std::string& name) {
  std::istringstream in(testsupport::Slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return line;
  }
  return "";
}

// A missing line reads as seven empty fields.
std::vector<std::string> fields(const std::string& line) {
  return line.empty() ? std::vector<std::string>(7) : testsupport::AccountFields(line);
}

// A private account tree worked on by the real shadow-utils.
class AccountsRoot : public ::testing::Test {
 protected:
  AccountsRoot() {
    fs::create_directories(root_ / "home");
    testsupport::PutAccountFiles(
        root_.Path(),
        {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                   "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                   "alice:x:1001:1001:Alice Smith,Room 1,,:/home/alice:/bin/bash\n"
                   "bob:x:1002:100:Bob:/home/bob:/bin/bash\n"
                   "carol:x:1003:1003::/home/carol:/bin/bash\n"
                   "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
         .shadow = "root:*:19000:0:99999:7:::\n"
                   "daemon:*:19000:0:99999:7:::\n"
                   "alice:" + std::string(kAliceHash) + ":19000:0:99999:7:::\n"
                   "bob:!:19000:0:99999:7:::\n"
                   "carol:$6$x$y:19000:0:99999:7:::\n"
                   "nobody:*:19000:0:99999:7:::\n",
         .group = "root:x:0:\ndaemon:x:1:\nsudo:x:27:alice\nusers:x:100:\nalice:x:1001:\n"
                  "carol:x:1003:\nwheel:x:10:carol\nnogroup:x:65534:\n",
         .gshadow = "root:*::\ndaemon:*::\nsudo:*::alice\nusers:*::\nalice:!::\ncarol:!::\nwheel:*::carol\n"
                    "nogroup:*::\n",
         .loginDefs = "# fixture\nUID_MIN\t\t 1000\nUID_MAX\t\t60000\n"});
  }

  testsupport::TempDir root_{"plenx-accounts"};
  testsupport::ScopedEnv accountsRoot_{"PLENX_ACCOUNTS_ROOT", root_.Path().string()};
  testsupport::ScopedEnv adminGroup_{"PLENX_ADMIN_GROUP", std::nullopt};
  testsupport::ScopedEnv utmp_{"PLENX_UTMP", (root_ / "utmp").string()};

  fs::path passwd() const { return root_ / "etc/passwd"; }
  fs::path shadow() const { return root_ / "etc/shadow"; }
  fs::path group() const { return root_ / "etc/group"; }
  // Members of a group as the group file lists them.
  std::string members(const std::string& g) const { return fields(lineOf(group(), g)).back(); }

  UserPlatform p_;
};

TEST(RunCommand, ArgumentVectorInputAndStatus) {
  // Arguments reach the program verbatim, shell syntax included.
  auto r = runCommand("printf", {"%s|", "$(id)", "a b", "-x"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, "$(id)|a b|-x|");

  r = runCommand("cat", {}, "name:hash\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "name:hash");

  r = runCommand("sh", {"-c", "echo oops >&2; exit 7"});
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(*r), "7 (oops)");

  // A child that never reads its input does not take the caller down.
  r = runCommand("true", {}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);

  EXPECT_FALSE(runCommand("no-such-program-here", {}));
}

TEST_F(AccountsRoot, ListsOrdinaryAccountsInFileOrder) {
  // An entry longer than the first read buffer.
  const std::string longName(9000, 'L');
  std::ofstream(passwd(), std::ios::app) << "zoe:x:1500:1500:" << longName << ":/home/zoe:/bin/sh\n";
  auto names = p_.List();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob", "carol", "zoe"}));
  EXPECT_EQ(p_.GetDisplayName("zoe").value_or("?"), longName);

  testsupport::Put(root_ / "etc/login.defs", "UID_MIN 1002\nUID_MAX 1002\n");
  names = p_.List();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"bob"}));

  fs::remove(passwd());
  names = p_.List();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Message(), "error fetching user entry");
}

// The account list is kept between look-ups; every change of passwd or
// login.defs must still show at once: one that keeps the file's inode and
// size, one within the same clock tick, a new file renamed into place.
TEST_F(AccountsRoot, KeptAccountListFollowsEveryChangeOfTheFiles) {
  ASSERT_EQ(p_.List().value_or(std::vector<std::string>{}), (std::vector<std::string>{"alice", "bob", "carol"}));
  {
    std::fstream f(passwd(), std::ios::in | std::ios::out);
    const std::string text = testsupport::Slurp(passwd());
    f.seekp(static_cast<std::streamoff>(text.find("carol:")));
    f << "carla:";
  }
  EXPECT_EQ(p_.IsExists("carla").value_or(false), true);
  EXPECT_EQ(p_.IsExists("carol").value_or(true), false);
  ASSERT_EQ(p_.List().value_or(std::vector<std::string>{}), (std::vector<std::string>{"alice", "bob", "carla"}));
  testsupport::Put(root_ / "etc/login.defs", "UID_MIN 1002\nUID_MAX 1002\n");
  EXPECT_EQ(p_.List().value_or(std::vector<std::string>{}), (std::vector<std::string>{"bob"}));
  testsupport::Put(root_ / "etc/passwd+", "dave:x:1002:100::/home/dave:/bin/sh\n", 0644);
  fs::rename(root_ / "etc/passwd+", passwd());
  EXPECT_EQ(p_.List().value_or(std::vector<std::string>{}), (std::vector<std::string>{"dave"}));
}

TEST_F(AccountsRoot, ExistsMatchesOrdinaryAccountsWithoutLetterCase) {
  const std::pair<const char*, bool> cases[] = {
      {"alice", true}, {"ALICE", true}, {"Bob", true}, {"alice ", false},
      {"daemon", false}, {"root", false}, {"nobody", false}, {"zed", false}};
  for (const auto& [name, exists] : cases) {
    auto r = p_.IsExists(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, exists) << name;
  }
  fs::remove(passwd());
  EXPECT_FALSE(p_.IsExists("alice"));
}

TEST_F(AccountsRoot, EnabledStateRoundTrip) {
  auto missing = p_.GetEnabled("zed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to get data structure");

  // alice has a password; bob's is locked without one (enabled: not expired).
  for (const std::string name : {"alice", "bob"}) {
    const std::string before = lineOf(shadow(), name);
    ASSERT_EQ(p_.GetEnabled(name).value_or(false), true) << name;

    ASSERT_TRUE(p_.SetEnabled(name, false)) << name;
    auto f = fields(lineOf(shadow(), name));
    EXPECT_TRUE(f[1].starts_with("!")) << name;
    EXPECT_EQ(f[7], "1") << name;
    EXPECT_EQ(p_.GetEnabled(name).value_or(true), false) << name;
    ASSERT_TRUE(p_.SetEnabled(name, false)) << name;  // no change, no double lock
    EXPECT_EQ(fields(lineOf(shadow(), name))[1], f[1]);

    ASSERT_TRUE(p_.SetEnabled(name, true)) << name;
    EXPECT_EQ(p_.GetEnabled(name).value_or(false), true) << name;
    EXPECT_EQ(lineOf(shadow(), name), before) << name;
  }

  // Case-insensitive name; a system account is not touched.
  ASSERT_TRUE(p_.SetEnabled("ALICE", false));
  EXPECT_EQ(p_.GetEnabled("alice").value_or(true), false);
  EXPECT_FALSE(p_.SetEnabled("daemon", false));
  EXPECT_EQ(lineOf(shadow(), "daemon"), "daemon:*:19000:0:99999:7:::");
}

TEST_F(AccountsRoot, FullNameIsTheFirstGecosField) {
  EXPECT_EQ(p_.GetDisplayName("alice").value_or("?"), "Alice Smith");
  EXPECT_EQ(p_.GetDisplayName("carol").value_or("?"), "");

  struct Case {
    std::string full, wantName, wantGecos;
  };
  const Case cases[] = {
      {"Alice Jones", "Alice Jones", "Alice Jones,Room 1,,"},
      {"", "", ",Room 1,,"},  // empty clears the name only
      // Separators and line breaks cannot corrupt the record.
      {"Doe, John: X\nY", "Doe  John  X Y", "Doe  John  X Y,Room 1,,"},
      {"-c \xC3\x84rger", "-c \xC3\x84rger", "-c \xC3\x84rger,Room 1,,"},
  };
  for (const auto& c : cases) {
    UserCtx ctx;
    ctx.Username = "Alice";
    ctx.DisplayName = c.full;
    ctx.Privilege = "administrator";
    ASSERT_TRUE(p_.Modify(ctx)) << c.full;
    EXPECT_EQ(p_.GetDisplayName("alice").value_or("?"), c.wantName);
    EXPECT_EQ(fields(lineOf(passwd(), "alice"))[4], c.wantGecos);
    EXPECT_EQ(fields(lineOf(passwd(), "alice")).size(), 7u);
  }
}

TEST_F(AccountsRoot, PrivilegeMovesBetweenTheTwoGroups) {
  struct Step {
    std::string user, word, wantPrivilege, wantSudo, wantUsers;
  };
  const Step steps[] = {
      {"alice", "general", "general", "", "alice"},
      {"alice", "general", "general", "", "alice"},  // already in Users, not in Administrators
      {"alice", "administrator", "administrator", "alice", ""},
      {"alice", "administrator", "administrator", "alice", ""},
      {"alice", "sudo", "general", "", "alice"},
      {"carol", "Administrator", "general", "", "alice,carol"},  // only the exact word
      {"alice", "", "general", "", "alice,carol"},
      // bob's primary group is users: it grants nothing and stays.
      {"bob", "administrator", "administrator", "bob", "alice,carol"},
      {"bob", "general", "general", "", "alice,carol"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(p_.SetPrivilege(s.user, s.word)) << s.user << " " << s.word;
    EXPECT_EQ(p_.GetPrivilege(s.user).value_or("?"), s.wantPrivilege) << s.user << " " << s.word;
    EXPECT_EQ(p_.IsUserInAdminGroup(s.user).value_or(false), s.wantPrivilege == "administrator");
    EXPECT_EQ(members("sudo"), s.wantSudo) << s.user << " " << s.word;
    EXPECT_EQ(members("users"), s.wantUsers) << s.user << " " << s.word;
  }

  ::setenv("PLENX_ADMIN_GROUP", "wheel", 1);
  ASSERT_TRUE(adjustGroupMembership("host", "carol", "wheel", "add"));  // left as an equivalent above
  EXPECT_EQ(p_.GetPrivilege("carol").value_or("?"), "administrator");
  ASSERT_TRUE(p_.SetPrivilege("carol", "general"));
  EXPECT_EQ(members("wheel"), "");

  auto missing = p_.GetPrivilege("zed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error fetching user entry");
}

// Groups that are root by another name count as administrator, and a
// demotion leaves all of them; the data folder's list replaces the default.
TEST_F(AccountsRoot, DemotionLeavesEveryAdministratorEquivalentGroup) {
  testsupport::TempDir data{"plenx-data"};
  testsupport::ScopedEnv programData{"PROGRAMDATA", data.Path().string()};
  std::ofstream(group(), std::ios::app) << "docker:x:998:bob\nadm:x:4:bob,alice\nlxd:x:997:\n";
  std::ofstream(root_ / "etc/gshadow", std::ios::app) << "docker:!::bob\nadm:!::bob,alice\nlxd:!::\n";
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "administrator");
  ASSERT_TRUE(p_.SetPrivilege("bob", "general"));
  ASSERT_TRUE(p_.SetPrivilege("alice", "general"));
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "general");
  EXPECT_EQ(p_.GetPrivilege("alice").value_or("?"), "general");
  for (const char* g : {"sudo", "docker", "adm", "wheel"})
    for (const char* u : {"bob", "alice"}) EXPECT_EQ(members(g).find(u), std::string::npos) << g << " " << u;
  EXPECT_EQ(members("wheel"), "carol");  // untouched: carol was not demoted

  // A configured list: '#' comments, groups missing here are skipped.
  const auto conf = data.Path() / "Quorith/PlenxIdentityAgent/admin_groups.conf";
  std::filesystem::create_directories(conf.parent_path());
  testsupport::Put(conf, "docker  nosuchgroup # root by another name\n");
  ASSERT_TRUE(p_.SetPrivilege("bob", "administrator"));
  for (const char* g : {"docker", "wheel"}) ASSERT_TRUE(adjustGroupMembership("host", "bob", g, "add"));
  ASSERT_TRUE(p_.SetPrivilege("bob", "general"));
  EXPECT_EQ(members("docker"), "");
  EXPECT_NE(members("wheel").find("bob"), std::string::npos);  // not listed: not privileged here
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "general");
}

// A directory's full name of any length reaches the account, cut at a
// character boundary, instead of failing the record.
TEST_F(AccountsRoot, LongFullNameIsCutAtACharacterBoundary) {
  std::string huge = "A";
  while (huge.size() < 200000) huge += "\xC3\x84";  // two bytes each: 256 falls inside one
  UserCtx ctx;
  ctx.Username = "alice";
  ctx.DisplayName = huge;
  ctx.Privilege = "administrator";
  ASSERT_TRUE(p_.Modify(ctx));
  const std::string name = p_.GetDisplayName("alice").value_or("?");
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(name, huge.substr(0, 255));
}

// A full name the tools refuse must not keep a disabled user enabled or a
// demoted one privileged: Modify changes those two first.
TEST_F(AccountsRoot, ModifyChangesEnabledAndPrivilegeBeforeTheFullName) {
  const fs::path tools = root_ / "tools", log = root_ / "usermod.log";
  fs::create_directories(tools);
  // The real usermod, each run's change written down; a full name fails.
  testsupport::Put(tools / "usermod",
                   "#!/bin/sh\n"
                   "for a; do case $a in -L|-U|-a|-r|-c) echo \"$a\" >> '" + log.string() + "';; esac; done\n"
                   "case \" $* \" in *\" -c \"*) echo 'usermod: refused'; exit 1;; esac\n"
                   "exec /usr/sbin/usermod \"$@\"\n",
                   0700);
  testsupport::ScopedEnv toolsEnv{"PLENX_ACCOUNT_TOOLS", tools.string()};
  UserCtx ctx;
  ctx.Username = "alice";
  ctx.DisplayName = "Alice Jones";
  ctx.Privilege = "general";
  ctx.UserStatus = "Disabled";
  auto st = p_.Modify(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SetDisplayName procNetUserSetInfo.Call failed, 1 (usermod: refused)");
  // Lock, leave sudo, join users, then the full name.
  EXPECT_EQ(testsupport::Slurp(log), "-L\n-r\n-a\n-c\n");
  EXPECT_EQ(p_.GetEnabled("alice").value_or(true), false);
  EXPECT_EQ(p_.GetPrivilege("alice").value_or("?"), "general");
  EXPECT_EQ(p_.GetDisplayName("alice").value_or("?"), "Alice Smith");
}

TEST_F(AccountsRoot, GroupChangeRejectsUnknownActionsAndPrimaryAdmins) {
  const std::string before = testsupport::Slurp(group());
  for (const char* action : {"Add", "DELETE", "remove"}) {
    auto st = adjustGroupMembership("host", "carol", "sudo", action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), std::string("unknown action ") + action);
  }
  EXPECT_EQ(testsupport::Slurp(group()), before);

  // An administrator by primary group cannot be demoted by membership.
  ::setenv("PLENX_ADMIN_GROUP", "carol", 1);
  auto st = p_.SetPrivilege("carol", "general");
  ASSERT_FALSE(st);
  EXPECT_EQ(p_.GetPrivilege("carol").value_or("?"), "administrator");
}

TEST_F(AccountsRoot, RenameRefusesTakenNamesAndUnsafeOnes) {
  ASSERT_TRUE(p_.Rename("ALICE", "alicia"));
  EXPECT_EQ(lineOf(passwd(), "alice"), "");
  EXPECT_EQ(fields(lineOf(passwd(), "alicia"))[2], "1001");
  EXPECT_EQ(members("sudo"), "alicia");  // memberships follow the account

  for (const char* taken : {"bob", "BOB", "daemon"}) {
    auto st = p_.Rename("alicia", taken);
    ASSERT_FALSE(st) << taken;
    EXPECT_TRUE(core::Is(st.error(), ErrorRenameUserToExisting())) << taken;
  }
  const std::string before = testsupport::Slurp(passwd());
  for (const char* unsafe : {"-o", "x:0:0::/:/bin/sh", "a\nroot"}) {
    auto st = p_.Rename("alicia", unsafe);
    ASSERT_FALSE(st) << unsafe;
    EXPECT_TRUE(st.error().Message().starts_with("Rename procNetUserSetInfo.Call failed, invalid user name"));
  }
  auto st = p_.Rename("zed", "zed2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Rename procNetUserSetInfo.Call failed, unable to get data structure");
  EXPECT_EQ(testsupport::Slurp(passwd()), before);
}

TEST_F(AccountsRoot, ForceRenameMovesTheHolderAside) {
  // Free name: one rename.
  ASSERT_TRUE(p_.ForceRename("carol", "caroline", "%s-%d", 999));
  EXPECT_EQ(fields(lineOf(passwd(), "caroline"))[2], "1003");

  // "bob" is held: bob becomes bob-1.
  ASSERT_TRUE(p_.ForceRename("caroline", "bob", "%s-%d", 999));
  EXPECT_EQ(fields(lineOf(passwd(), "bob-1"))[2], "1002");
  EXPECT_EQ(fields(lineOf(passwd(), "bob"))[2], "1003");

  // "Bob" held (as "bob") and "Bob-1" taken (as "bob-1"): the holder goes
  // to "Bob-2".
  ASSERT_TRUE(p_.ForceRename("alice", "Bob", "%s-%d", 999));
  EXPECT_EQ(fields(lineOf(passwd(), "Bob-2"))[2], "1003");
  EXPECT_EQ(fields(lineOf(passwd(), "Bob"))[2], "1001");
  EXPECT_EQ(fields(lineOf(passwd(), "bob-1"))[2], "1002");

  // No counters: nothing moves.
  const std::string before = testsupport::Slurp(passwd());
  auto st = p_.ForceRename("bob-1", "Bob-2", "%s-%d", 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorRenameUserToExisting()));
  // A system account holding the name is never moved.
  st = p_.ForceRename("bob-1", "daemon", "%s-%d", 999);
  ASSERT_FALSE(st);
  EXPECT_FALSE(core::Is(st.error(), ErrorRenameUserToExisting()));
  EXPECT_EQ(testsupport::Slurp(passwd()), before);
}

TEST_F(AccountsRoot, CreateAndRemove) {
  UserCtx ctx;
  ctx.Username = "dave";
  ctx.DisplayName = "Dave Doe";
  ctx.Privilege = "administrator";
  ASSERT_TRUE(p_.Create(ctx, "s3cret pass")) << "create";
  EXPECT_EQ(p_.IsExists("dave").value_or(false), true);
  EXPECT_EQ(p_.GetDisplayName("dave").value_or("?"), "Dave Doe");
  EXPECT_EQ(p_.GetPrivilege("dave").value_or("?"), "administrator");
  EXPECT_EQ(p_.GetEnabled("dave").value_or(false), true);
  const std::string hash = fields(lineOf(shadow(), "dave"))[1];
  crypt_data data{};
  ASSERT_NE(crypt_r("s3cret pass", hash.c_str(), &data), nullptr);
  EXPECT_EQ(std::string(data.output), hash);
  crypt_data other{};
  EXPECT_NE(std::string(crypt_r("wrong", hash.c_str(), &other)), hash);

  auto dup = p_.Create(ctx, "x");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("Unable to process: status=9 error=")) << dup.error().Message();

  ASSERT_TRUE(p_.Remove(ctx));
  EXPECT_EQ(p_.IsExists("dave").value_or(true), false);
  auto gone = p_.Remove(ctx);
  ASSERT_FALSE(gone);

  const std::string before = testsupport::Slurp(passwd());
  ctx.Username = "-o";
  EXPECT_FALSE(p_.Create(ctx, "x"));
  ctx.Username = "eve";
  EXPECT_FALSE(p_.Create(ctx, "line\nbreak"));
  EXPECT_EQ(testsupport::Slurp(passwd()), before);
}

pid_t spawnSleep() {
  pid_t pid = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// A sleeping process of `uid`.
pid_t spawnSleepAs(uid_t uid) { return testsupport::SpawnSleeperAs(uid, false); }

// As login does it: a root process leads a new session that holds the
// user's shell.
struct LoginLike {
  pid_t leader = 0;
  pid_t shell = 0;
};
// Returns once both have exec'd (the pipe closes on exec), so the shell's
// owner is final before anything looks at it.
LoginLike spawnLoginAs(uid_t uid) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  LoginLike l;
  l.leader = fork();
  if (l.leader == 0) {
    setsid();
    const pid_t shell = fork();
    if (shell == 0) {
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(127);
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    (void)!write(fds[1], &shell, sizeof shell);
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  EXPECT_EQ(read(fds[0], &l.shell, sizeof l.shell), static_cast<ssize_t>(sizeof l.shell));
  char rest;
  while (read(fds[0], &rest, 1) > 0) {
  }
  close(fds[0]);
  return l;
}

// Whether a process that is not our child has ended (gone or a zombie).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void addUtmpEntry(const std::string& path, const std::string& user, pid_t pid, const std::string& line) {
  utmpx u{};
  u.ut_type = USER_PROCESS;
  u.ut_pid = pid;
  // utmp fields need no terminating zero when full.
  auto put = [](auto& field, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
  };
  put(u.ut_user, user);
  put(u.ut_line, line);
  put(u.ut_id, line.substr(line.size() - 2));
  ASSERT_EQ(utmpxname(path.c_str()), 0);
  setutxent();
  ASSERT_NE(pututxline(&u), nullptr);
  endutxent();
  utmpxname(_PATH_UTMPX);
}

// Waits (bounded) for the child to end; returns its wait status or -1.
int reap(pid_t pid) {
  int status = 0;
  return testsupport::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }) ? status : -1;
}

TEST_F(AccountsRoot, LogoutEndsEveryLiveSessionOfTheUser) {
  const std::string utmp = (root_ / "utmp").string();
  // No utmp file: nobody has a session.
  EXPECT_TRUE(p_.Logout("alice"));

  testsupport::Put(utmp, "");
  pid_t stale = spawnSleep();
  kill(stale, SIGKILL);
  reap(stale);
  const pid_t alice1 = spawnSleepAs(1001), alice2 = spawnSleepAs(1001), bob = spawnSleepAs(1002);
  addUtmpEntry(utmp, "alice", stale, "pts/1");  // process gone: skipped
  addUtmpEntry(utmp, "root", 1, "pts/2");       // never signalled
  addUtmpEntry(utmp, "alice", alice1, "pts/3");
  addUtmpEntry(utmp, "alice", alice2, "pts/4");
  addUtmpEntry(utmp, "bob", bob, "pts/5");

  EXPECT_TRUE(p_.Logout("carol"));  // no session: success, nothing ends
  EXPECT_TRUE(p_.LogoutWithoutCheck("ALICE"));
  const int status = reap(alice1);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  // A sign-out that left one session would leave the user signed in.
  EXPECT_NE(reap(alice2), -1);
  int other = 0;
  EXPECT_EQ(waitpid(bob, &other, WNOHANG), 0);

  kill(bob, SIGKILL);
  reap(bob);
}

TEST_F(AccountsRoot, LogoutSignalsOnlyProcessesOfTheAccount) {
  const std::string utmp = (root_ / "utmp").string();
  testsupport::Put(utmp, "");
  // Forged entries: a process of another user, and one of root.
  const pid_t other = spawnSleepAs(4242), rootOwned = spawnSleep();
  addUtmpEntry(utmp, "alice", other, "pts/1");
  addUtmpEntry(utmp, "alice", rootOwned, "pts/2");
  EXPECT_TRUE(p_.Logout("alice"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a signal would have landed
  int st = 0;
  EXPECT_EQ(waitpid(other, &st, WNOHANG), 0) << "another user's process was signalled";
  EXPECT_EQ(waitpid(rootOwned, &st, WNOHANG), 0) << "root's process was signalled";

  // A session led by root holding alice's shell: the shell ends, the leader stays.
  const LoginLike login = spawnLoginAs(1001);
  addUtmpEntry(utmp, "alice", login.leader, "pts/3");
  EXPECT_TRUE(p_.Logout("alice"));
  EXPECT_TRUE(testsupport::Eventually([&] { return ended(login.shell); }));
  EXPECT_EQ(waitpid(login.leader, &st, WNOHANG), 0) << "the root leader was signalled";

  for (pid_t pid : {other, rootOwned, login.leader}) {
    kill(pid, SIGKILL);
    reap(pid);
  }
}

// Nothing of a signed-out account may keep running: not a process outside
// its session (setsid), not one that ignores SIGHUP and SIGTERM. Its own uid
// (3104), so that no other test's processes are in the way.
TEST_F(AccountsRoot, LogoutEndsEveryProcessOfTheAccountAtLast) {
  const std::string utmp = (root_ / "utmp").string();
  testsupport::Put(utmp, "");
  { std::ofstream(passwd(), std::ios::app) << "ivan:x:3104:100::/home/ivan:/bin/bash\n"; }
  { std::ofstream(shadow(), std::ios::app) << "ivan:$6$x$y:19000:0:99999:7:::\n"; }
  testsupport::ScopedEnv grace("PLENX_SIGNOUT_GRACE_MS", "300");
  const pid_t bystander = testsupport::SpawnSleeperAs(3105, true, true);
  struct Case {
    const char* name;
    bool ownSession, ignoresHupTerm, inUtmp;
    int endsBy;
  };
  const Case cases[] = {
      {"session leader", true, false, true, SIGHUP},
      {"setsid process", true, false, false, SIGTERM},
      {"ignores SIGHUP and SIGTERM, own session", true, true, false, SIGKILL},
      {"ignores SIGHUP and SIGTERM, in the session", true, true, true, SIGKILL},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    pids.push_back(testsupport::SpawnSleeperAs(3104, c.ownSession, c.ignoresHupTerm));
    ASSERT_GT(pids.back(), 0) << c.name;
    if (c.inUtmp) addUtmpEntry(utmp, "ivan", pids.back(), "pts/" + std::to_string(pids.size() + 20));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p_.Logout("ivan"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "SIGKILL before the grace";
  for (size_t i = 0; i < pids.size(); ++i) {
    // Logout returned: every one has ended already.
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, WNOHANG), pids[i]) << cases[i].name << " still runs";
    EXPECT_TRUE(WIFSIGNALED(status)) << cases[i].name;
    EXPECT_EQ(WTERMSIG(status), cases[i].endsBy) << cases[i].name;
  }
  int st = 0;
  EXPECT_EQ(waitpid(bystander, &st, WNOHANG), 0) << "another account's process was signalled";
  kill(bystander, SIGKILL);
  reap(bystander);

  // Nothing left to end: no wait.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(p_.Logout("ivan"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace user::platform

namespace user::platform {
namespace {

// The sync thread and the handle worker may change accounts at the same
// time; the tools' own lock would make one of them fail.
TEST_F(AccountsRoot, ConcurrentChangesAllSucceed) {
  auto work = [this](const std::string& name, int rounds) {
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      if (!p_.SetDisplayName(name, name + " " + std::to_string(i))) ++failures;
      if (!p_.SetEnabled(name, i % 2 == 0)) ++failures;
    }
    return failures;
  };
  int aliceFailures = 0, carolFailures = 0;
  {
    std::jthread a([&] { aliceFailures = work("alice", 6); });
    std::jthread c([&] { carolFailures = work("carol", 6); });
  }
  EXPECT_EQ(aliceFailures, 0);
  EXPECT_EQ(carolFailures, 0);
  EXPECT_EQ(fields(lineOf(passwd(), "alice"))[4], "alice 5,Room 1,,");
  EXPECT_EQ(fields(lineOf(passwd(), "carol"))[4], "carol 5");
}

// Another program holding the account files' lock for a moment delays the
// change instead of failing it; a lock held for good still fails it.
TEST_F(AccountsRoot, ForeignLockIsWaitedOutBriefly) {
  const fs::path lock = root_ / "etc/passwd.lock";
  // shadow-utils treat a lock file naming a live process as held.
  testsupport::Put(lock, std::to_string(::getpid()), 0600);
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(lock);
  });
  auto st = p_.SetDisplayName("bob", "Bob Builder");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fields(lineOf(passwd(), "bob"))[4], "Bob Builder");
  release.join();

  testsupport::Put(lock, std::to_string(::getpid()), 0600);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p_.SetDisplayName("bob", "Bob Again"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kAccountLockRetry - std::chrono::milliseconds(300));
  fs::remove(lock);
}

}  // namespace
}  // namespace user::platform
