/*
 * Exercises downloading, checksumming, installer launching and the whole update against real
 * sockets, files and processes. A loopback server thread hands each connection to the test's
 * callback, which decides whether the client gets a reply, a stall or a bare close. A shell script
 * stands in for the installer and leaves a record file, so that file's presence tells whether it
 * ran and its contents tell how. Timing checks use generous upper bounds, so they separate
 * "returned early" from "waited it out" rather than measure speed.
 */
#include "auto_update/auto_update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auto_update/auto_update_internal.h"
#include "core/cancel.h"
#include "test_support/test_support.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// send may take only part of the data, so the loop drops what was accepted and goes on.
// MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE that
// would end the test process.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A loopback HTTP/1.1 server; `respond` gets the request's first line and
// the connected socket, and the connection closes when it returns.
class TinyServer {
 public:
  explicit TinyServer(std::function<void(const std::string&, int)> respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back for Url.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~TinyServer() {
    // shutdown wakes a blocked accept4, which then fails and ends serve. The descriptor is closed
    // only after the join, so the thread cannot touch a reused number. The join also waits for a
    // callback still running, so a callback must return once its client is gone.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // The header can arrive in pieces, so reading goes on to the blank line. If the client
      // leaves early, the callback still runs with whatever came in.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      respond_(req.substr(0, req.find("\r\n")), c);
      ::close(c);
    }
  }
  std::function<void(const std::string&, int)> respond_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// Each header in `extra` must end in its own CRLF, since the blank line that closes the header
// block follows it directly.
std::string response(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

class AutoUpdateTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    root = root_.Path().string();
    installers_ = (data_ / "installers").string();
    fs::create_directories(installers_);
  }

  // A recording installer: its arguments, then its pid and session id.
  std::vector<std::string> StandIn() {
    const std::string script = root + "/installer.sh";
    // The record is written under a temporary name and renamed, so a reader never sees half of it.
    // exec keeps the recorded pid for the sleep, which lets a test kill it by that number, and the
    // 30 seconds expose a caller that waits for the installer.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record() << ".tmp\n"
                          << "echo \"$$ $(ps -o sid= -p $$ | tr -d ' ')\" >> " << record() << ".tmp\n"
                          << "mv " << record() << ".tmp " << record() << "\nexec sleep 30\n";
    fs::permissions(script, fs::perms::owner_all);
    return {script, "-i"};
  }
  std::string record() const { return root + "/installer.record"; }
  bool waitForRecord() {
    // Up to 250 polls of 20 ms, about 5 seconds.
    for (int i = 0; i < 250 && !fs::exists(record()); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(record());
  }

  std::string root, installers_;
};

TEST(BuildNumberTest, DecimalTextOrZero) {
  // The whole text must be a number: a sign and leading zeros pass, while blanks, trailing
  // characters and a value beyond 64 bits give 0, the same as a genuine "0".
  const std::pair<const char*, int64_t> cases[] = {
      {"164", 164}, {"00164", 164}, {"+164", 164}, {"-3", -3}, {"0", 0},     {"", 0},
      {" 164", 0},  {"164 ", 0},    {"1e3", 0},    {"abc", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(buildNumber(text), want) << text;
}

TEST_F(AutoUpdateTest, Md5IsLowerCaseHexOfTheWholeFile) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before they
  // are hashed. An empty file has a digest; a missing one is an error.
  std::ofstream(root + "/abc") << "abc";
  std::ofstream(root + "/empty");
  EXPECT_EQ(getMd5(root + "/abc").value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(getMd5(root + "/empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(getMd5(root + "/missing"));
}

TEST_F(AutoUpdateTest, DownloadKeepsAnyBodyOwnerOnlyAndFollowsRedirects) {
  // The first request gets a 302 to a relative address, and the second, on a new connection, a 404
  // whose body must still be saved: the HTTP status alone does not fail a download.
  TinyServer server([](const std::string& line, int c) {
    if (line.starts_with("GET /moved")) writeAll(c, response(302, "", "Location: /missing?sig=1\r\n"));
    else writeAll(c, response(404, "<html>not found</html>"));
  });
  const std::string path = installers_ + "/a.deb";
  ASSERT_TRUE(downloadFile(path, server.Url("/moved?token=t0"), Settings{}, {}));
  EXPECT_EQ(testsupport::Slurp(path), "<html>not found</html>");
  EXPECT_EQ(testsupport::ModeOf(path), 0600u);
}

TEST_F(AutoUpdateTest, FailedRequestsLeaveNoFileAndNeverShowTheQuery) {
  TinyServer server([](const std::string&, int) {});  // closes without answering
  const std::string closed = server.Url("/x.deb?token=SECRET");
  const std::string path = installers_ + "/b.deb";
  // One failure happens after connecting, the other comes from a scheme that is not HTTP; both
  // messages must mask the query.
  for (const std::string& url : {closed, std::string("file:///etc/passwd?token=SECRET")}) {
    auto s = downloadFile(path, url, Settings{}, {});
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().Message().find("SECRET"), std::string::npos) << s.error().Message();
    EXPECT_NE(s.error().Message().find("?******"), std::string::npos) << s.error().Message();
    EXPECT_FALSE(fs::exists(path));
  }
}

// Headers and a few bytes, then silence until the client goes away.
void stall(const std::string&, int c) {
  writeAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
  char b;
  // Blocks until the client closes, which keeps the connection open but idle.
  while (::recv(c, &b, 1, 0) > 0) {
  }
}

TEST_F(AutoUpdateTest, StalledTransferIsAbandonedAfterItsWindow) {
  TinyServer server(stall);
  Settings slow;
  slow.stallWindow = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto s = downloadFile(installers_ + "/c.deb", server.Url("/c.deb"), slow, {});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("stalled"), std::string::npos) << s.error().Message();
  // The lower bound shows that the window really elapsed before the transfer was given up.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(AutoUpdateTest, StopEndsATransferAtOnce) {
  TinyServer server(stall);
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto s = downloadFile(installers_ + "/d.deb", server.Url("/d.deb"), Settings{}, stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCanceled())) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(AutoUpdateTest, InstallerStartsInItsOwnSessionWithoutBeingWaitedFor) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunInstaller("/tmp/pkg.deb", StandIn()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(waitForRecord());
  std::istringstream rec(testsupport::Slurp(record()));
  std::string a1, a2;
  pid_t pid = 0, sid = 0;
  rec >> a1 >> a2 >> pid >> sid;
  EXPECT_EQ(a1, "-i");
  EXPECT_EQ(a2, "/tmp/pkg.deb");
  // A session leader's session id equals its own pid.
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, ::getsid(0));
  ::kill(pid, SIGKILL);
}

TEST_F(AutoUpdateTest, InstallerThatCannotStartIsReported) {
  auto s = RunInstaller("/tmp/pkg.deb", {root + "/no-such-installer", "-i"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("No such file"), std::string::npos) << s.error().Message();
  // A file created this way has no execute permission, so it exists but cannot be started.
  std::ofstream(root + "/not-executable") << "#!/bin/sh\n";
  EXPECT_FALSE(RunInstaller("/tmp/pkg.deb", {root + "/not-executable"}));
  EXPECT_FALSE(RunInstaller("/tmp/pkg.deb", {"plenx-no-such-program-on-path"}));
}

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  // With the folder gone, its reappearance would betray that update got past the build comparison.
  fs::remove_all(installers_);
  // All three spellings parse to 164, so builds are compared as numbers, not as text.
  for (const char* build : {"164", "00164", "+164"}) {
    protocol::DeviceUpgrade offer{.BuildNumber = build, .Url = "http://127.0.0.1:1/x.deb", .Checksum = "x"};
    EXPECT_TRUE(update(offer, Settings{.installer = StandIn()}, {})) << build;
  }
  EXPECT_FALSE(fs::exists(installers_));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(AutoUpdateTest, MismatchingDownloadIsKeptButNeverRun) {
  TinyServer server([](const std::string&, int c) { writeAll(c, response(200, "abc")); });
  // A lower build number is still fetched. The checksum is the right digest of "abc" in upper
  // case, so the mismatch comes from letter case alone.
  protocol::DeviceUpgrade offer{.BuildNumber = "163", .Url = server.Url("/p.deb"),
                                .Checksum = "900150983CD24FB0D6963F7D28E17F72"};
  auto s = update(offer, Settings{.installer = StandIn()}, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("file checksum not match for '" + installers_ + "/installer-"),
            std::string::npos)
      << s.error().Message();
  std::vector<fs::path> kept(fs::directory_iterator(installers_), {});
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0].filename().string();
  // 10 characters of prefix, 8 hex digits and 4 of extension make 22.
  EXPECT_TRUE(name.size() == 22 && name.starts_with("installer-") && name.ends_with(".deb") &&
              name.substr(10, 8).find_first_not_of("0123456789abcdef") == std::string::npos)
      << name;
  // Gives an installer started by mistake time to leave its record.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace auto_update
