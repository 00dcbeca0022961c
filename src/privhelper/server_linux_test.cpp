// The helper over a real socketpair, running the platform's account code on
// a private accounts tree with the real shadow-utils: what it does for the
// agent, and what it refuses on its own whatever the agent asks.
#include "privhelper/server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "auto_update/auto_update_internal.h"
#include "core/version.h"
#include "privhelper/client.h"
#include "privhelper/transport.h"
#include "test_support/processes.h"
#include "test_support/test_support.h"
#include "user/platform/platform.h"

namespace privhelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HelperTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    accounts_ = UseAccountsRoot();
    fs::create_directories(accounts_ / "home");
    testsupport::PutAccountFiles(
        accounts_,
        {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                   "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                   "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n"
                   "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
                   "bob:x:1002:100:Bob:/home/bob:/bin/bash\n"
                   "carol:x:1003:100:Carol:/home/carol:/bin/bash\n"
                   "dave:x:1004:100::/home/dave:/bin/bash\n"
                   "erin:x:1005:100::/home/erin:/bin/bash\n"
                   "frank:x:1006:100::/home/frank:/bin/bash\n"
                   "abcdefghijklmnopqrs:x:1007:100::/home/a:/bin/bash\n"
                   "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n",
         .shadow = "root:*:19000:0:99999:7:::\n"
                   "daemon:*:19000:0:99999:7:::\n"
                   "zezazezuvodezo:*:19000:0:99999:7:::\n"
                   "alice:$6$x$y:19000:0:99999:7:::\n"
                   "bob:$6$x$y:19000:0:99999:7:::\n"
                   "carol:$6$x$y:19000:0:99999:7:::\n"
                   "dave:$6$x$y:19000:0:99999:7:::\n"
                   "erin:$6$x$y:19000:0:99999:7:::\n"
                   "frank:$6$x$y:19000:0:99999:7:::\n"
                   "abcdefghijklmnopqrs:$6$x$y:19000:0:99999:7:::\n"
                   "nobody:*:19000:0:99999:7:::\n",
         .group = "root:x:0:\nsudo:x:27:alice\nusers:x:100:\nalice:x:1001:\nzezazezuvodezo:x:1500:\n",
         .gshadow = "root:*::\nsudo:*::alice\nusers:*::\nalice:!::\nzezazezuvodezo:!::\n"});
    testsupport::Put(root_ / "utmp", "");
    auto o = OptionsFromEnvironment(::getuid(), ::getpid());
    ASSERT_TRUE(o) << o.error().Message();
    options_ = *o;
    fs::create_directories(options_.installersFolder);
  }
  void TearDown() override { Stop(); }

  void Start() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(PassCredentials(pair[1]));
    server_ = std::thread([this, fd = pair[1]] {
      ended_ = Serve(fd, options_, user::platform::Default());
      ::close(fd);
    });
    agentFd_ = pair[0];
    client_ = std::make_unique<Client>(std::vector<int>{::dup(pair[0])});
  }
  void Stop() {
    client_.reset();
    if (agentFd_ >= 0) ::close(agentFd_);
    agentFd_ = -1;
    if (server_.joinable()) server_.join();
  }
  std::string AccountFiles() {
    std::string all;
    for (const char* f : {"etc/passwd", "etc/shadow", "etc/group", "etc/gshadow"})
      all += testsupport::Slurp(accounts_ / f);
    return all;
  }

  fs::path accounts_;
  ServerOptions options_;
  testsupport::ScopedEnv utmp_{"PLENX_UTMP", (root_ / "utmp").string()};
  testsupport::ScopedEnv grace_{"PLENX_SIGNOUT_GRACE_MS", "200"};
  std::unique_ptr<Client> client_;
  int agentFd_ = -1;
  std::thread server_;
  core::Status ended_;
};

TEST_F(HelperTest, AccountWorkReachesTheFilesThroughTheHelper) {
  Start();
  Client& c = *client_;
  ASSERT_TRUE(c.Rename("bob", "robert"));
  EXPECT_NE(testsupport::Slurp(accounts_ / "etc/passwd").find("\nrobert:x:1002:"), std::string::npos);

  user::UserCtx carol;
  carol.Username = "carol";
  carol.DisplayName = "Carol C";
  carol.Privilege = "administrator";
  carol.UserStatus = "Disabled";
  ASSERT_TRUE(c.Modify(carol));
  EXPECT_EQ(c.GetDisplayName("carol"), "Carol C");
  EXPECT_EQ(c.GetEnabled("carol"), false);
  EXPECT_EQ(c.GetPrivilege("carol"), "administrator");
  ASSERT_TRUE(c.SetEnabled("carol", true));
  ASSERT_TRUE(c.SetPrivilege("carol", "general"));
  EXPECT_EQ(c.GetEnabled("carol"), true);
  EXPECT_EQ(c.IsUserInAdminGroup("carol"), false);

  // The holder of the name is moved aside, each move checked by the helper.
  ASSERT_TRUE(c.ForceRename("dave", "erin", "%s_old%d", 3));
  EXPECT_EQ(c.IsExists("erin_old1"), true);
  EXPECT_EQ(c.GetDisplayName("erin"), "");
  // A long holder's new name is cut to the platform's 20 bytes.
  ASSERT_TRUE(c.ForceRename("frank", "abcdefghijklmnopqrs", "%s-%d", 3));
  EXPECT_EQ(c.IsExists("abcdefghijklmnopqr-1"), true);

  // Only managed accounts are seen; system ones are taken names.
  auto listed = c.List();
  ASSERT_TRUE(listed) << listed.error().Message();
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"abcdefghijklmnopqr-1", "abcdefghijklmnopqrs", "alice", "carol", "erin",
                                               "erin_old1", "robert"}));
  EXPECT_EQ(c.IsExists("daemon"), false);
  EXPECT_EQ(c.IsExists("zezazezuvodezo"), false);
  EXPECT_EQ(c.IsNameTaken("DAEMON"), true);
  EXPECT_EQ(c.IsNameTaken("zed"), false);
  EXPECT_FALSE(c.GetPrivilege("root"));
}

TEST_F(HelperTest, SignOutEndsTheAccountsSessions) {
  Start();
  testsupport::SignedInSession session(root_ / "utmp", "alice", 1001, 7);
  ASSERT_TRUE(client_->Logout("alice"));
  for (int i = 0; i < 100 && !session.Ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session.Ended());
}

TEST_F(HelperTest, RefusesOnItsOwnWhatTheRulesForbid) {
  Start();
  const std::string before = AccountFiles();
  const struct {
    const char* what;
    std::function<core::Status(Client&)> ask;
    const core::Error& identity;
  } rows[] = {
      {"rename root", [](Client& c) { return c.Rename("root", "toor"); }, ErrorRefused()},
      {"rename a system account", [](Client& c) { return c.Rename("daemon", "dmn"); }, ErrorRefused()},
      {"rename the service account", [](Client& c) { return c.Rename("zezazezuvodezo", "svc"); }, ErrorRefused()},
      {"rename it by another case", [](Client& c) { return c.Rename("ZEZAZEZUVODEZO", "svc"); }, ErrorRefused()},
      {"rename above UID_MAX", [](Client& c) { return c.Rename("nobody", "nob"); }, ErrorRefused()},
      {"rename from a bad name", [](Client& c) { return c.Rename("al:ice", "alice2"); }, ErrorRefused()},
      {"rename to a bad name", [](Client& c) { return c.Rename("alice", "Alice Two"); }, ErrorRefused()},
      {"rename to a dot name", [](Client& c) { return c.Rename("alice", "../x"); }, ErrorRefused()},
      {"rename onto a system account", [](Client& c) { return c.Rename("alice", "daemon"); },
       user::ErrorRenameUserToExisting()},
      {"rename onto the service account", [](Client& c) { return c.Rename("alice", "zezazezuvodezo"); },
       user::ErrorRenameUserToExisting()},
      {"rename onto a taken name", [](Client& c) { return c.Rename("alice", "bob"); },
       user::ErrorRenameUserToExisting()},
      {"move root aside", [](Client& c) { return c.ForceRename("alice", "root", "%s_%d", 2); }, ErrorRefused()},
      {"disable root", [](Client& c) { return c.SetEnabled("root", false); }, ErrorRefused()},
      {"promote the service account",
       [](Client& c) { return c.SetPrivilege("zezazezuvodezo", "administrator"); }, ErrorRefused()},
      {"odd privilege word", [](Client& c) { return c.SetPrivilege("alice", "root\nx"); }, ErrorRefused()},
      {"rename a missing account", [](Client& c) { return c.Rename("ghost", "ghost2"); }, ErrorRefused()},
      {"sign root out", [](Client& c) { return c.Logout("root"); }, ErrorRefused()},
      {"sign a system account out", [](Client& c) { return c.LogoutWithoutCheck("daemon"); }, ErrorRefused()},
      {"facts of a path, not a disk",
       [](Client& c) -> core::Status {
         auto facts = c.ReadHardwareFacts("../../etc");
         if (!facts) return core::Fail(facts.error());
         return {};
       },
       ErrorRefused()},
  };
  for (const auto& row : rows) {
    auto s = row.ask(*client_);
    ASSERT_FALSE(s) << row.what;
    EXPECT_TRUE(core::Is(s.error(), row.identity)) << row.what << ": " << s.error().Message();
  }
  EXPECT_EQ(AccountFiles(), before);
}

// Raw frames, as a subverted agent (or another process) could write them.
TEST_F(HelperTest, BreakingTheFramingOrTheSenderEndsTheConnection) {
  auto frame = [](const Bytes& body) {
    Bytes f = FrameHeader(body.size());
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  const Bytes list = EncodeRequest(ListAccounts{});
  const struct {
    const char* what;
    std::function<void(ServerOptions&)> rule;
    Bytes bytes;
    bool fromChild;
    const core::Error& identity;
  } rows[] = {
      {"a frame over the request bound", {}, FrameHeader(kMaxRequest + 1), false, ErrorMalformed()},
      {"an unknown kind", {}, frame({99}), false, ErrorMalformed()},
      {"bytes after a request", {}, frame({4, 0}), false, ErrorMalformed()},
      {"a sender that is not the agent's uid", [](ServerOptions& o) { o.agentUid = 4242; }, frame(list), false,
       ErrorRefused()},
      {"another process holding the socket", {}, frame(list), true, ErrorRefused()},
  };
  for (const auto& row : rows) {
    Stop();
    if (row.rule) row.rule(options_);
    Start();
    if (row.fromChild) {
      const pid_t child = ::fork();
      if (child == 0) {
        (void)!::write(agentFd_, row.bytes.data(), row.bytes.size());
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
    } else {
      ASSERT_EQ(::write(agentFd_, row.bytes.data(), row.bytes.size()), static_cast<ssize_t>(row.bytes.size()));
    }
    auto answer = ReceiveFrame(agentFd_, kMaxAnswer);
    ASSERT_TRUE(answer) << row.what;
    auto s = DecodeDone(*answer);
    ASSERT_FALSE(s) << row.what;
    EXPECT_TRUE(core::Is(s.error(), row.identity)) << row.what << ": " << s.error().Message();
    // Nothing more is read from that stream: closed (or reset, when bytes
    // were left unread).
    EXPECT_FALSE(ReceiveFrame(agentFd_, kMaxAnswer)) << row.what;
    options_.agentUid = ::getuid();
  }
}

// The helper of its own unit: connections accepted on a listening socket.
// Only the service account's uid may open one (root too is refused, unlike
// a socketpair's creator), every frame must come from the process that
// opened it, and the agent's client dials again once a connection broke.
TEST_F(HelperTest, AcceptedConnectionsServeOnlyTheServiceAccountsConnector) {
  constexpr uid_t kAgent = 4242;
  options_.accepted = true;
  options_.agentUid = kAgent;
  options_.agentPid.reset();
  const std::string path = (root_ / "helper.sock").string();
  fs::permissions(root_.Path(), fs::perms::owner_all | fs::perms::others_exec);  // the child's uid reaches the socket
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::mutex mu;
  std::vector<int> served;            // guarded by mu
  std::vector<std::thread> servers;  // guarded by mu
  std::thread acceptor([&] {
    while (true) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard l(mu);
      served.push_back(fd);
      servers.emplace_back([fd, this] {
        (void)Serve(fd, options_, user::platform::Default());
        ::shutdown(fd, SHUT_RDWR);  // what the helper's close shows the peer
      });
    }
  });
  int upW = -1, downR = -1;  // the child's ends of the pipes to the parent
  // The helper going away: every connection it served ends.
  auto dropConnections = [&] {
    std::lock_guard l(mu);
    for (int fd : served) ::shutdown(fd, SHUT_RDWR);
  };
  // Closed without an answer (the send itself may meet the close first).
  auto unanswered = [&](int fd) {
    (void)SendFrame(fd, EncodeRequest(ListAccounts{}));
    return !ReceiveFrame(fd, kMaxAnswer);
  };
  auto refusedAnswer = [&](int fd) {
    if (!SendFrame(fd, EncodeRequest(ListAccounts{}))) return false;
    auto answer = ReceiveFrame(fd, kMaxAnswer);
    if (!answer) return false;
    auto done = DecodeDone(*answer);
    return !done && core::Is(done.error(), ErrorRefused());
  };
  // Each row runs in a child: 0 when it saw what it should.
  const struct {
    const char* what;
    bool asAgent;
    std::function<bool()> run;
  } rows[] = {
      {"root's connection is refused", false,
       [&] {
         auto fd = Connect(path);
         return fd && unanswered(*fd);
       }},
      {"a frame from a process other than the connector is refused", true,
       [&] {
         auto fd = Connect(path);
         if (!fd) return false;
         const pid_t other = ::fork();
         if (other == 0) ::_exit(refusedAnswer(*fd) ? 0 : 1);
         int status = 0;
         ::waitpid(other, &status, 0);
         return WIFEXITED(status) && WEXITSTATUS(status) == 0;
       }},
      {"the service account's client is served, and dials again after a break", true,
       [&] {
         Client client([&] { return Connect(path); }, 2);
         auto first = client.List();
         if (!first || std::find(first->begin(), first->end(), "alice") == first->end()) return false;
         // The parent drops the helper's side on a byte from us.
         if (::write(upW, "x", 1) != 1) return false;
         char c;
         if (::read(downR, &c, 1) != 1) return false;
         auto broken = client.List();
         auto again = client.List();
         return !broken && core::Is(broken.error(), ErrorHelperGone()) && again && *again == *first;
       }},
  };
  for (const auto& row : rows) {
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      upW = up[1];
      downR = down[0];
      if (row.asAgent && (::setresgid(kAgent, kAgent, kAgent) != 0 || ::setresuid(kAgent, kAgent, kAgent) != 0))
        ::_exit(2);
      ::_exit(row.run() ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    char c;
    if (::read(up[0], &c, 1) == 1) {
      dropConnections();
      ASSERT_EQ(::write(down[1], "x", 1), 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.what;
    ::close(up[0]);
    ::close(down[1]);
    dropConnections();
  }
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
  for (auto& t : servers) t.join();
  for (int fd : served) ::close(fd);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class InstallerTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    if (::system("command -v dpkg-deb >/dev/null") != 0) GTEST_SKIP() << "dpkg-deb is missing";
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    FILE* f = std::fopen(keyPath_.c_str(), "w");
    PEM_write_PUBKEY(f, key_.get());
    std::fclose(f);
    std::ofstream(root_ / "installer.sh") << "#!/bin/sh\nfor p in \"$@\"; do :; done\nprintf '%s\\n' \"$p\" > "
                                          << (root_ / "ran").string() << "\n";
    fs::permissions(root_ / "installer.sh", fs::perms::owner_all);
  }

  // A package in the agent's installers folder.
  std::string Deb(const std::string& hex, const std::string& package, const std::string& version) {
    const std::string tree = (root_ / ("tree-" + hex)).string();
    fs::create_directories(tree + "/DEBIAN");
    std::ofstream(tree + "/DEBIAN/control") << "Package: " << package << "\nVersion: " << version
                                            << "\nArchitecture: " << auto_update::machineArch()
                                            << "\nMaintainer: a <a@example.invalid>\nDescription: x\n x\n";
    const std::string deb = options_.installersFolder + "/installer-" + hex + ".deb";
    EXPECT_EQ(::system(("dpkg-deb -Zgzip --root-owner-group --build " + tree + " " + deb + " >/dev/null").c_str()), 0);
    return deb;
  }
  std::string Sign(const std::string& path) {
    const std::string data = testsupport::Slurp(path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, nullptr, &len, in, data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  const std::string keyPath_ = (root_ / "signing.pem").string();
  testsupport::ScopedEnv keyEnv_{"PLENX_UPGRADE_KEY", keyPath_};
  testsupport::ScopedEnv installerEnv_{"PLENX_INSTALLER", (root_ / "installer.sh").string()};
};

TEST_F(InstallerTest, RunsOnlyACheckedCopyOfASignedNewerPackage) {
  Start();
  const std::string newer = "9.0.0-00001";
  const std::string good = Deb("0000000a", "mervane-service", newer);
  const std::string older = Deb("0000000b", "mervane-service", "1.0.0-00001");
  const std::string stranger = Deb("0000000c", "openssh-server", newer);
  const std::string unordered = Deb("0000000d", "mervane-service", "9.0~rc1");
  fs::copy_file(good, root_ / "outside.deb");
  fs::create_symlink(good, options_.installersFolder + "/installer-0000000e.deb");
  const struct {
    const char* what;
    std::string path, signature, why;
  } refusals[] = {
      {"outside the installers folder", (root_ / "outside.deb").string(), Sign(good), "installers folder"},
      {"another file name", options_.installersFolder + "/x.deb", Sign(good), "installers folder"},
      {"unsigned", good, "", "not signed"},
      {"signed by another key", good, Sign(older), "bad signature"},
      {"older than the installed", older, Sign(older), "older than the installed"},
      {"another package", stranger, Sign(stranger), "is not mervane-service"},
      {"a version without order", unordered, Sign(unordered), "has no order"},
      {"through a link", options_.installersFolder + "/installer-0000000e.deb", Sign(good), "open"},
  };
  for (const auto& row : refusals) {
    auto s = client_->StartInstaller(row.path, row.signature);
    ASSERT_FALSE(s) << row.what;
    EXPECT_NE(s.error().Message().find(row.why), std::string::npos) << row.what << ": " << s.error().Message();
  }
  EXPECT_FALSE(fs::exists(root_ / "ran"));

  ASSERT_TRUE(client_->StartInstaller(good, Sign(good)));
  for (int i = 0; i < 500 && !fs::exists(root_ / "ran"); ++i) std::this_thread::sleep_for(10ms);
  // The installer got the helper's own copy, not the file the agent can change.
  const std::string ran = testsupport::Slurp(root_ / "ran");
  EXPECT_EQ(ran, options_.stagingFolder + "/installer-0000000a.deb\n");
  EXPECT_EQ(testsupport::ModeOf(options_.stagingFolder) & 0777, 0700u);
  EXPECT_EQ(testsupport::Slurp(options_.stagingFolder + "/installer-0000000a.deb"), testsupport::Slurp(good));
}

}  // namespace
}  // namespace privhelper
