/*
 * Exercises the upgrade steps on Linux against real sockets, files, processes and keys instead of
 * mocks. Download tests start a loopback server whose handler plays one kind of peer, then call
 * downloadFile or update with settings narrowed to a single limit, so that the failure seen can
 * come from that limit alone. Installer tests run a generated script through RunInstaller and read
 * back both what the script noted and what the wrapper left. Package and signature tests build
 * their own inputs with dpkg-deb and OpenSSL. The last test feeds result files to
 * ReportLastUpgrade and checks the log and the activity cache.
 */
#include "auto_update/auto_update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "activity/activity.h"
#include "activity/activity_test_support.h"
#include "auto_update/auto_update_internal.h"
#include "core/cancel.h"
#include "test_support/test_support.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends all of `s`, continuing after a partial send. A client that has hung up ends it quietly:
// MSG_NOSIGNAL turns the SIGPIPE that would kill the test process into an error return, which
// several tests rely on because the client aborts in mid-body.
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
  // The port is left 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back; tests running side by side don't collide. The thread starts last, since serve uses
  // the listening socket at once.
  explicit TinyServer(std::function<void(const std::string&, int)> respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~TinyServer() {
    // The order matters. The stop request alone doesn't wake a thread blocked in accept4; shutting
    // the listening socket down does. The descriptor is closed after the join, so its number can't
    // be reused while serve may still call accept on it. The join also waits for a handler still
    // running, so a handler must end once its client is gone.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Serves one connection at a time: the next client waits in the backlog until the handler
  // returns. A request is read up to the blank line that ends its headers; if the client leaves
  // earlier, the handler still runs with whatever arrived.
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[1024];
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

// `extra` holds whole header lines, each with its own CRLF, as the blank line follows it directly.
// "Connection: close" matches the server, which closes after one answer, so a client following a
// redirect opens a new connection.
std::string response(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// The loopback server speaks plain http, which only these tests allow.
Settings plain() {
  Settings s;
  s.protocols = "http,https";
  // Without a floor the result doesn't depend on how full the test machine's disk is.
  s.freeFloor = 0;
  return s;
}

class AutoUpdateTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    root = root_.Path().string();
    installers_ = (data_ / "installers").string();
    // downloadFile is called directly by many tests and needs the folder to be there already.
    fs::create_directories(installers_);
  }

  // A recording installer: its arguments, then its session id; it prints
  // `lines` lines and exits with `status`.
  std::vector<std::string> StandIn(int status = 0, int lines = 0) {
    const std::string script = root + "/installer.sh";
    // The record is written under a temporary name and renamed, so waitForRecord, which looks just
    // for existence, can't find it half written. The stream is a temporary: it is flushed and
    // closed at the end of the statement, before anything executes the script.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record() << ".tmp\n"
                          << "echo \"$(ps -o sid= -p $$ | tr -d ' ')\" >> " << record() << ".tmp\n"
                          << "mv " << record() << ".tmp " << record() << "\n"
                          << "i=1; while [ $i -le " << lines << " ]; do echo \"line $i\"; i=$((i+1)); done\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Shaped like "dpkg -i": RunInstaller appends the package path, so the script sees "-i" and
    // then the path.
    return {script, "-i"};
  }
  std::string result() const { return (data_ / "upgrade_result").string(); }
  std::string record() const { return root + "/installer.record"; }
  bool waitForRecord() {
    return testsupport::Eventually([&] { return fs::exists(record()); });
  }

  std::string root, installers_;
};

TEST(BuildNumberTest, DecimalTextOrZero) {
  // A sign and leading zeros are accepted, but a blank on either side, trailing text or a value
  // beyond 64 bits gives 0 rather than a partial or clamped number.
  const std::pair<const char*, int64_t> cases[] = {
      {"164", 164}, {"00164", 164}, {"+164", 164}, {"-3", -3}, {"0", 0},     {"", 0},
      {" 164", 0},  {"164 ", 0},    {"1e3", 0},    {"abc", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(buildNumber(text), want) << text;
}

TEST_F(AutoUpdateTest, Md5IsLowerCaseHexOfTheWholeFile) {
  std::ofstream(root + "/abc") << "abc";
  std::ofstream(root + "/empty");
  EXPECT_EQ(getMd5(root + "/abc").value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(getMd5(root + "/empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(getMd5(root + "/missing"));
}

TEST_F(AutoUpdateTest, DownloadKeepsAnyBodyOwnerOnlyAndFollowsRedirects) {
  // The redirect leads to a 404 page, and the download still succeeds with that page as its
  // content: the status isn't looked at, so a wrong body is left for the checksum to catch.
  TinyServer server([](const std::string& line, int c) {
    if (line.starts_with("GET /moved")) writeAll(c, response(302, "", "Location: /missing?sig=1\r\n"));
    else writeAll(c, response(404, "<html>not found</html>"));
  });
  const std::string path = installers_ + "/a.deb";
  ASSERT_TRUE(downloadFile(path, server.Url("/moved?token=t0"), plain(), {}));
  EXPECT_EQ(testsupport::Slurp(path), "<html>not found</html>");
  EXPECT_EQ(testsupport::ModeOf(path), 0600u);
}

TEST_F(AutoUpdateTest, FailedRequestsLeaveNoFileAndNeverShowTheQuery) {
  TinyServer server([](const std::string&, int) {});  // closes without answering
  const std::string closed = server.Url("/x.deb?token=SECRET");
  const std::string path = installers_ + "/b.deb";
  // One URL fails in the transfer, the other on its scheme, as plain() allows http and https but
  // not file. Both messages must show the query masked, since a download URL can carry a token
  // there.
  for (const std::string& url : {closed, std::string("file:///etc/passwd?token=SECRET")}) {
    auto s = downloadFile(path, url, plain(), {});
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().Message().find("SECRET"), std::string::npos) << s.error().Message();
    EXPECT_NE(s.error().Message().find("?******"), std::string::npos) << s.error().Message();
    EXPECT_FALSE(fs::exists(path));
  }
}

// libcurl is loaded only for a download; without it the offer fails with a
// reason and the next one, with the library there, still works.
TEST_F(AutoUpdateTest, DownloadWithoutLibcurlFailsClearlyAndLeavesNoFile) {
  TinyServer server([](const std::string&, int c) { writeAll(c, response(200, "body")); });
  Settings without = plain();
  without.curlLibrary = "libcurl-missing.so.4";
  const std::string path = installers_ + "/e.deb";
  auto s = downloadFile(path, server.Url("/e.deb?token=SECRET"), without, {});
  ASSERT_FALSE(s);
  // The match ends at the library's name, leaving the wording of the reason that follows it open.
  EXPECT_NE(s.error().Message().find("libcurl could not be loaded (libcurl-missing.so.4"), std::string::npos)
      << s.error().Message();
  EXPECT_EQ(s.error().Message().find("SECRET"), std::string::npos) << s.error().Message();
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(downloadFile(path, server.Url("/e.deb"), plain(), {}));
  EXPECT_EQ(testsupport::Slurp(path), "body");
}

// Headers and a few bytes, then silence until the client goes away.
void stall(const std::string&, int c) {
  // Announces 100000 bytes and sends 7, so the client keeps waiting for the rest. The recv loop
  // returns when the client closes its end, which lets the server's destructor join.
  writeAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
  char b;
  while (::recv(c, &b, 1, 0) > 0) {
  }
}

TEST_F(AutoUpdateTest, StalledTransferIsAbandonedAfterItsWindow) {
  TinyServer server(stall);
  Settings slow = plain();
  // 7 bytes in 300 ms average about 23 bytes per second, far under the default minimum of 1024.
  // The lower bound below shows that the whole window is granted, the upper one that the default
  // of 60 s isn't what ended it.
  slow.stallWindow = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto s = downloadFile(installers_ + "/c.deb", server.Url("/c.deb"), slow, {});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("stalled"), std::string::npos) << s.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(AutoUpdateTest, StopEndsATransferAtOnce) {
  TinyServer server(stall);
  std::stop_source stop;
  // Declared after `stop`, so it is joined before the source it uses is destroyed. The stall
  // window stays at 60 s here, so an end within 3 s can come only from the stop, and the error
  // must be the cancellation, not a stall.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto s = downloadFile(installers_ + "/d.deb", server.Url("/d.deb"), plain(), stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCanceled())) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(AutoUpdateTest, InstallerRunsInItsOwnSessionAndItsEndIsRecorded) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunInstaller("/tmp/pkg.deb", StandIn(100, 30), result()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(waitForRecord());
  std::istringstream rec(testsupport::Slurp(record()));
  std::string a1, a2;
  pid_t sid = 0;
  rec >> a1 >> a2 >> sid;
  EXPECT_EQ(a1, "-i");
  EXPECT_EQ(a2, "/tmp/pkg.deb");
  // A session other than the test's own shows that the installer was detached from the process
  // that started it.
  EXPECT_NE(sid, ::getsid(0));
  (void)testsupport::Eventually([&] { return fs::exists(result()); });
  // The record appears before the result, because the script writes it first and the wrapper
  // reports only after the script ends; hence the second wait.
  auto got = parseResult(testsupport::Slurp(result()));
  ASSERT_TRUE(got) << testsupport::Slurp(result());
  EXPECT_EQ(got->status, 100);
  EXPECT_EQ(got->package, "/tmp/pkg.deb");
  // Only the tail of the output is kept.
  EXPECT_TRUE(got->output.starts_with("line 11\n")) << got->output;
  EXPECT_TRUE(got->output.ends_with("\nline 30")) << got->output;
  EXPECT_EQ(testsupport::ModeOf(result()), 0600u);
  // Needs no wait: the wrapper deletes its log before it renames the result into place, so once
  // the result is visible the log is gone.
  EXPECT_FALSE(fs::exists(result() + ".log"));
}

TEST_F(AutoUpdateTest, InstallerThatCannotStartIsReported) {
  // A name with a slash skips the PATH search and fails on the access check; the second case
  // exists but lacks the execute bit; the third is a bare name found nowhere on PATH. All three
  // are refused before any process is started, so the caller gets the error directly.
  auto s = RunInstaller("/tmp/pkg.deb", {root + "/no-such-installer", "-i"}, result());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("No such file"), std::string::npos) << s.error().Message();
  std::ofstream(root + "/not-executable") << "#!/bin/sh\n";
  EXPECT_FALSE(RunInstaller("/tmp/pkg.deb", {root + "/not-executable"}, result()));
  EXPECT_FALSE(RunInstaller("/tmp/pkg.deb", {"plenx-no-such-program-on-path"}, result()));
}

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  fs::remove_all(installers_);
  // All three texts read as 164, so this holds only while the agent's own build number is 164. The
  // URL and checksum are unusable, and the installers folder was removed: success with the folder
  // still absent means that update returned before its first step.
  for (const char* build : {"164", "00164", "+164"}) {
    protocol::DeviceUpgrade offer{.BuildNumber = build, .Url = "http://127.0.0.1:1/x.deb", .Checksum = "x"};
    Settings settings = plain();
    settings.installer = StandIn();
    EXPECT_TRUE(update(offer, settings, {})) << build;
  }
  EXPECT_FALSE(fs::exists(installers_));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(AutoUpdateTest, MismatchingDownloadIsKeptButNeverRun) {
  TinyServer server([](const std::string&, int c) { writeAll(c, response(200, "abc")); });
  // This is the right MD5 of "abc" but in upper case, while getMd5 yields lower case: the
  // comparison is exact, so the offer is refused although the content is the same.
  protocol::DeviceUpgrade offer{.BuildNumber = "163", .Url = server.Url("/p.deb"),
                                .Checksum = "900150983CD24FB0D6963F7D28E17F72"};
  Settings settings = plain();
  settings.installer = StandIn();
  auto s = update(offer, settings, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("file checksum not match for '" + installers_ + "/installer-"),
            std::string::npos)
      << s.error().Message();
  std::vector<fs::path> kept(fs::directory_iterator(installers_), {});
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0].filename().string();
  // "installer-" is 10 characters, then 8 hex digits and the 4 of ".deb", 22 in all.
  EXPECT_TRUE(name.size() == 22 && name.starts_with("installer-") && name.ends_with(".deb") &&
              name.substr(10, 8).find_first_not_of("0123456789abcdef") == std::string::npos)
      << name;
  // RunInstaller returns without waiting, so an installer started by mistake gets a moment to
  // leave its record before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record()));
}

// Sends the body in `pieces` pieces of `size` bytes, `pause` apart; chunked
// (no length announced) or with a Content-Length of the whole.
std::function<void(const std::string&, int)> body(size_t pieces, size_t size, bool chunked,
                                                  std::chrono::milliseconds pause = 0ms) {
  // Captures by copy, as the handler runs on the server's thread long after this function has
  // returned.
  return [=](const std::string&, int c) {
    writeAll(c, chunked ? std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                        : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces * size) + "\r\n\r\n");
    const std::string piece(size, 'x');
    for (size_t i = 0; i < pieces; ++i) {
      char hex[32];
      // A chunk is its size in hex, CRLF, the data, CRLF. For 1000 bytes the prefix is "3e8\r\n",
      // so 5 + 1000 + 2 = 1007 bytes are sent.
      std::snprintf(hex, sizeof hex, "%zx\r\n", size);
      if (::send(c, chunked ? (hex + piece + "\r\n").data() : piece.data(),
                 chunked ? std::strlen(hex) + size + 2 : size, MSG_NOSIGNAL) <= 0)
        return;
      std::this_thread::sleep_for(pause);
    }
    // The zero-length chunk marks the end of the body; without it the client would see a transfer
    // cut short.
    if (chunked) writeAll(c, "0\r\n\r\n");
  };
}

TEST_F(AutoUpdateTest, DownloadsOverTheirBoundsAreRefusedAndRemoved) {
  // `bound` changes one limit on top of plain(), and `why` is the part of the error that names
  // that limit, so a case can't pass by failing for another reason.
  struct Case {
    const char* name;
    std::function<void(const std::string&, int)> serve;
    std::function<void(Settings&)> bound;
    const char* why;
  };
  // The first body is 4 x 1000 = 4000 bytes, one over its cap of 3999. The second announces no
  // length, so the excess shows only while bytes are counted. The floor of 2^62 is beyond any
  // disk. The last sends about 50000 bytes per second for some 20 s: too fast to count as stalled,
  // so only the 400 ms deadline can end it.
  const Case cases[] = {
      {"announced length over the cap", body(4, 1000, false), [](Settings& s) { s.maxBytes = 3999; },
       "larger than 3999 bytes"},
      {"unannounced body over the cap", body(8, 1000, true), [](Settings& s) { s.maxBytes = 4000; },
       "larger than 4000 bytes"},
      {"free space under the floor", body(4, 1000, false),
       [](Settings& s) { s.freeFloor = int64_t{1} << 62; }, "bytes free in the data folder"},
      {"fast enough but past the deadline", body(1000, 1000, false, 20ms),
       [](Settings& s) { s.deadline = 400ms; }, "deadline of 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyServer server(c.serve);
    Settings settings = plain();
    c.bound(settings);
    const std::string path = installers_ + "/limited.deb";
    const auto t0 = std::chrono::steady_clock::now();
    auto s = downloadFile(path, server.Url("/limited.deb"), settings, {});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(c.why), std::string::npos) << s.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(fs::exists(path));
  }
  // Exactly at the cap is still a package.
  TinyServer server(body(4, 1000, true));
  Settings settings = plain();
  // 4 x 1000 bytes equal the cap exactly, which guards the comparison against being off by one.
  settings.maxBytes = 4000;
  ASSERT_TRUE(downloadFile(installers_ + "/fits.deb", server.Url("/fits.deb"), settings, {}));
  EXPECT_EQ(fs::file_size(installers_ + "/fits.deb"), 4000u);
}

TEST_F(AutoUpdateTest, PlainHttpIsNeverAsked) {
  // Atomic because the handler counts on the server's thread. Zero requests means the scheme is
  // refused before the server is asked, not after an answer has come back.
  std::atomic<int> asked = 0;
  TinyServer server([&](const std::string&, int c) {
    ++asked;
    writeAll(c, response(200, "abc"));
  });
  Settings settings;  // the agent's own: https only
  settings.freeFloor = 0;
  auto s = downloadFile(installers_ + "/h.deb", server.Url("/h.deb"), settings, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("http"), std::string::npos) << s.error().Message();
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(installers_ + "/h.deb"));
}

TEST(SignatureUrlTest, SigGoesOnThePathAndTheQueryStays) {
  // The suffix goes before whichever of "?" or "#" ends the path; put at the very end it would
  // change the query and ask for the package again.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/a.deb", "https://h/a.deb.sig"},
      {"https://h/a.deb?X-Sig=t", "https://h/a.deb.sig?X-Sig=t"},
      {"https://h/a.deb#top", "https://h/a.deb.sig#top"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(signatureUrl(url), want) << url;
}

// Packages made with dpkg-deb, as a publisher would.
class PackageCheckTest : public AutoUpdateTest {
 protected:
  void SetUp() override {
    AutoUpdateTest::SetUp();
    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without dpkg-deb
    // skips these tests instead of failing them.
    if (::system("command -v dpkg-deb >/dev/null") != 0) GTEST_SKIP() << "dpkg-deb is missing";
  }
  // Builds a package holding nothing but its control file, the part checkControl reads. `name` is
  // just the file name and must differ between calls in one test, since it also names the source
  // tree.
  std::string Deb(const std::string& name, const std::string& package, const std::string& arch) {
    const std::string tree = root + "/" + name;
    fs::create_directories(tree + "/DEBIAN");
    std::ofstream(tree + "/DEBIAN/control") << "Package: " << package << "\nVersion: 1.0.0-00165\nArchitecture: "
                                            << arch << "\nMaintainer: a <a@example.invalid>\nDescription: x\n x\n";
    const std::string deb = root + "/" + name + ".deb";
    EXPECT_EQ(::system(("dpkg-deb -Zgzip --root-owner-group --build " + tree + " " + deb + " >/dev/null").c_str()), 0);
    return deb;
  }
};

TEST_F(PackageCheckTest, OnlyThisAgentsPackageForThisMachinePasses) {
  const std::string arch = machineArch();
  const std::string other = arch == "arm64" ? "amd64" : "arm64";
  EXPECT_TRUE(checkControl(Deb("ok", "mervane-service", arch), arch));
  // "prefix" shows that the name must match whole, not merely begin right. "any" shows that "all"
  // is refused too, though dpkg would install such a package on every machine.
  const std::tuple<const char*, std::string, std::string, std::string> refused[] = {
      {"stranger", "openssh-server", arch, "package 'openssh-server' is not mervane-service"},
      {"prefix", "mervane-service-extra", arch, "is not mervane-service"},
      {"foreign", "mervane-service", other, "architecture '" + other + "' is not this machine's"},
      {"any", "mervane-service", "all", "architecture 'all'"},
  };
  for (const auto& [name, package, a, why] : refused) {
    auto s = checkControl(Deb(name, package, a), arch);
    ASSERT_FALSE(s) << name;
    EXPECT_NE(s.error().Message().find(why), std::string::npos) << s.error().Message();
  }
  // Plain text isn't a package archive at all; reading its fields must fail rather than yield
  // empty ones.
  std::ofstream(root + "/not-a.deb") << "package 163";
  EXPECT_FALSE(checkControl(root + "/not-a.deb", arch));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// EVP_PKEY_Q_keygen is variadic: "RSA" takes the key size as a size_t, hence the cast, while
// "ED25519" takes no further argument. A plain int there would be read with the wrong type.
Key newKey(const char* type, int rsaBits = 0) {
  EVP_PKEY* k = rsaBits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(rsaBits))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return Key(k);
}

// Returns the path so the call can stand where the key file is named. Closing the file flushes it
// before checkSignature opens it, and mode "w" replaces the key of the previous round.
std::string publicPem(EVP_PKEY* k, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PUBKEY(f, k);
  std::fclose(f);
  return path;
}

std::string signWith(EVP_PKEY* k, const std::string& data) {
  // Ed25519 hashes internally and must be given no digest; RSA signs a SHA-256 digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, k);
  // The call with a null buffer only asks for the size; the second one signs and sets `len` to the
  // bytes really written, to which the string is then cut.
  EVP_DigestSign(ctx, nullptr, &len, in, data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

TEST_F(AutoUpdateTest, OnlyTheKeysSignatureOverTheWholeFilePasses) {
  const std::string package = root + "/p.deb";
  std::ofstream(package) << "package 165";
  Key stranger = newKey("ED25519");
  for (auto [type, bits] : {std::pair{"ED25519", 0}, std::pair{"RSA", 2048}}) {
    SCOPED_TRACE(type);
    Key key = newKey(type, bits);
    const std::string pem = publicPem(key.get(), root + "/key.pem");
    EXPECT_TRUE(checkSignature(package, signWith(key.get(), "package 165"), pem));
    // The altered text differs in its last digit alone. The 404 page matters because downloadFile
    // doesn't examine the status: a signature that was never published can arrive as an HTML page
    // and has to be refused like any other bad one.
    const std::pair<const char*, std::string> bad[] = {
        {"altered file", signWith(key.get(), "package 166")},
        {"another key", signWith(stranger.get(), "package 165")},
        {"no signature", ""},
        {"a 404 page", "<html><body><h1>404 Not Found</h1></body></html>\n"},
    };
    for (const auto& [name, sig] : bad) {
      auto s = checkSignature(package, sig, pem);
      ASSERT_FALSE(s) << name;
      EXPECT_NE(s.error().Message().find("bad signature"), std::string::npos) << s.error().Message();
    }
  }
  std::ofstream(root + "/garbage.pem") << "not a key";
  // An unreadable or absent key is a failure here, never a reason to accept the package unsigned.
  EXPECT_FALSE(checkSignature(package, "x", root + "/garbage.pem"));
  EXPECT_FALSE(checkSignature(package, "x", root + "/missing.pem"));
}

class ReportTest : public activity_test::CacheFixture {};

TEST_F(ReportTest, AFailedInstallIsLoggedAndRecordedOnceAndASuccessOnlyLogged) {
  CaptureLog();
  const std::string file = (data_ / "upgrade_result").string();
  // Only the last line of the output goes into the event, as the short reason; the log gets all
  // the lines, joined with "|".
  testsupport::Put(file, "exit 100\npackage /x/installer-1.deb\nReading package lists...\n"
                         "E: Unable to correct problems, you have held broken packages.\n");
  ReportLastUpgrade();
  EXPECT_FALSE(fs::exists(file));
  auto events = cached();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event, "agent_upgrade_failed");
  ASSERT_TRUE(events[0].DisplayArgs && events[0].DisplayArgs->size() == 2u);
  EXPECT_EQ((*events[0].DisplayArgs)[1],
            "the installer exited with status 100: E: Unable to correct problems, you have held broken packages.");
  auto msg = activity::ToMessage(events[0]);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->Event.find("upgrade failed: the installer exited with status 100"), std::string::npos) << msg->Event;
  EXPECT_NE(LogText().find("upgrade failed: the installer exited with status 100"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("Reading package lists...|E: Unable"), std::string::npos) << LogText();

  ReportLastUpgrade();  // nothing left to report
  // A success and an unreadable file are both logged without an event, so the count stays at the
  // one from the failed run. The file is removed even when it can't be parsed, else each later
  // start would report it again.
  for (const char* text : {"exit 0\npackage /x/installer-2.deb\n", "garbage\n"}) {
    testsupport::Put(file, text);
    ReportLastUpgrade();
    EXPECT_FALSE(fs::exists(file)) << text;
  }
  EXPECT_EQ(cached().size(), 1u);
  EXPECT_NE(LogText().find("upgrade installed '/x/installer-2.deb'"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("upgrade result unreadable"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace auto_update
