#include <windows.h>
#include <shellapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <msi.h>
#include <msiquery.h>
#include <wtypes.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auto_update/auto_update_internal.h"
#include "core/win32.h"
#include "test_support/test_support.h"
#include "utils/utils.h"

namespace auto_update {
namespace {

namespace fs = std::filesystem;

// The stand-in installer built beside this test.
std::string standIn() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return (fs::path(std::wstring(buf, n)).parent_path() / "auto_update_standin.exe").string();
}

TEST(QuoteArgumentTest, CommandLineToArgvGivesEachArgumentBack) {
  // Backslashes are doubled only before a quote, be it the argument's own or the closing one: two
  // before an inner quote become five, while those in \\server\share stay as they are. An empty
  // argument needs its quotes, or it would vanish from the line.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\data\\installer-1a2b3c4d.msi", L"C:\\data\\installer-1a2b3c4d.msi"},
      {L"C:\\Program Data\\x.msi", L"\"C:\\Program Data\\x.msi\""},
      {L"", L"\"\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"C:\\with space\\", L"\"C:\\with space\\\\\""},
      {L"two\\\\\"quoted\" words", L"\"two\\\\\\\\\\\"quoted\\\" words\""},
      {L"\\\\server\\share\\a b.msi", L"\"\\\\server\\share\\a b.msi\""},
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(quoteArgument(arg), quoted) << core::Narrow(arg);
    // The argument stands between two others, so one that splits or swallows its neighbour changes
    // the count of three.
    const std::wstring line = L"prog.exe " + quoteArgument(arg) + L" /qn";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_EQ(argc, 3) << core::Narrow(line);
    EXPECT_EQ(std::wstring(argv[1]), arg);
    EXPECT_EQ(std::wstring(argv[2]), L"/qn");
    // The array and its strings are one block, so a single LocalFree releases both, after the last
    // use of argv.
    LocalFree(argv);
  }
}

class RunInstallerTest : public testsupport::DataFolderTest {
 protected:
  std::string result() const { return (data_ / "upgrade_result").string(); }
  // Waits for the installer the last RunInstaller started to end.
  void waitForInstaller() {
    // A note that starts with "pid 4120" gives the key "pid" and the number 4120. The assertion
    // below ends only this helper, not the test that called it.
    std::istringstream note(testsupport::Slurp(result() + ".run"));
    std::string key;
    DWORD pid = 0;
    note >> key >> pid;
    ASSERT_EQ(key, "pid");
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!p) return;  // already gone
    // The limit of 20 seconds turns a hung child into a failed test.
    EXPECT_EQ(WaitForSingleObject(p, 20000), WAIT_OBJECT_0);
    CloseHandle(p);
  }
};

TEST_F(RunInstallerTest, DetachedRunAndItsEndReadAtTheNextStart) {
  struct Case {
    const char* status;  // what the stand-in ends with
    const char* utf16;
    int64_t want;
    bool succeeded;
  };
  const Case cases[] = {
      {"0", "1", 0, true},
      {"1603", "0", 1603, false},
      {"3010", "1", 3010, true},
  };
  // Made inheritable here: the installer must not get it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE mine = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_TRUE(mine);
  testsupport::ScopedEnv handle("PLENX_STANDIN_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(mine)));
  const std::string package = (data_ / "installers" / "a \"b\" c.msi").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::ScopedEnv status("PLENX_STANDIN_STATUS", c.status);
    testsupport::ScopedEnv utf16("PLENX_STANDIN_UTF16", c.utf16);
    ASSERT_TRUE(RunInstaller(package, {standIn()}, result()));
    waitForInstaller();
    auto taken = takeResult(result());
    ASSERT_TRUE(taken && *taken) << (taken ? (*taken).error().Message() : "no result");
    const InstallResult& r = **taken;
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(installSucceeded(r.status), c.succeeded);
    EXPECT_EQ(r.package, package);
    const std::string args = "arg /i\narg " + package + "\narg /qn\narg /norestart\narg /l*v\narg " + result() + ".log\n";
    EXPECT_NE(r.output.find(args), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("inherited no"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\r'), std::string::npos);
    // Read once: the traces are gone.
    EXPECT_FALSE(fs::exists(result() + ".run"));
    EXPECT_FALSE(fs::exists(result() + ".log"));
    EXPECT_FALSE(takeResult(result()));
  }
  CloseHandle(mine);
}

// The agent that started the installer and still runs (a refused package
// leaves it running) sees it end and notes its exit code, which counts
// whatever the log says.
TEST_F(RunInstallerTest, TheStartingAgentNotesTheEndItSaw) {
  EXPECT_FALSE(awaitInstaller({}));  // none started
  testsupport::ScopedEnv status("PLENX_STANDIN_STATUS", "none");
  testsupport::ScopedEnv exit("PLENX_STANDIN_EXIT", "1603");
  ASSERT_TRUE(RunInstaller("C:\\x.msi", {standIn()}, result()));
  ASSERT_TRUE(awaitInstaller({}));
  EXPECT_NE(testsupport::Slurp(result() + ".run").find("exit 1603\n"), std::string::npos);
  auto taken = takeResult(result());
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->status, 1603);
  EXPECT_FALSE(awaitInstaller({}));  // waited for once
}

// A run that ended unseen (its process gone, or another one under its
// number) is judged by its log alone; a log without a status line leaves
// the status unknown, which counts as failed.
TEST_F(RunInstallerTest, AnEndedRunWithoutAStatusLineIsUnknown) {
  testsupport::Put(data_ / "upgrade_result.run", "pid " + std::to_string(GetCurrentProcessId()) +
                                                     "\ncreated 1\npackage C:\\x.msi\n");
  testsupport::Put(data_ / "upgrade_result.log", "=== Verbose logging started ===\r\nAction ended\r\n");
  auto taken = takeResult(result());
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->status, -1);
  EXPECT_FALSE(installSucceeded((*taken)->status));
  EXPECT_EQ((*taken)->output, "=== Verbose logging started ===\nAction ended");
  EXPECT_FALSE(fs::exists(result() + ".run"));
}

// The start the installer made reads the installer's end by waiting for it:
// its exit code counts, also when the log names no status (as Wine's
// writes none). A stop ends the wait and leaves the run for a later start.
TEST_F(RunInstallerTest, ARunStillGoingIsAwaitedAndItsExitCodeTaken) {
  const std::wstring name = L"plenx-standin-" + std::to_wstring(GetCurrentProcessId());
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_TRUE(go);
  testsupport::ScopedEnv wait("PLENX_STANDIN_WAIT", core::Narrow(name));
  testsupport::ScopedEnv status("PLENX_STANDIN_STATUS", "none");
  testsupport::ScopedEnv exit("PLENX_STANDIN_EXIT", "1603");
  ASSERT_TRUE(RunInstaller("C:\\x.msi", {standIn()}, result()));
  {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(takeResult(result(), stopped.get_token()));
    EXPECT_TRUE(fs::exists(result() + ".run"));
  }
  // Held so that the exit code outlives the process however late the
  // reader opens it.
  std::istringstream note(testsupport::Slurp(result() + ".run"));
  std::string key;
  DWORD pid = 0;
  note >> key >> pid;
  HANDLE installer = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_TRUE(installer);
  std::optional<core::Result<InstallResult>> taken;
  std::jthread reader([&] { taken = takeResult(result()); });
  SetEvent(go);
  reader.join();
  CloseHandle(installer);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->status, 1603);
  EXPECT_EQ((*taken)->package, "C:\\x.msi");
  EXPECT_FALSE(fs::exists(result() + ".run"));
  CloseHandle(go);
}

TEST_F(RunInstallerTest, InstallerThatCannotStartIsReportedAndLeavesNothing) {
  // The first path does not exist; the second does, but is a folder and cannot be run.
  for (const std::string& program : {(root_.Path() / "no-such-installer.exe").string(), root_.Path().string()}) {
    auto s = RunInstaller("C:\\x.msi", {program}, result());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("start"), std::string::npos) << s.error().Message();
    EXPECT_FALSE(fs::exists(result() + ".run"));
  }
  // Without a folder, only the system's own program is taken.
  EXPECT_FALSE(RunInstaller("C:\\x.msi", {"plenx-no-such-installer"}, result()));
  EXPECT_EQ(defaultInstaller().size(), 1u);
  EXPECT_TRUE(defaultInstaller()[0].ends_with("\\msiexec.exe")) << defaultInstaller()[0];
}

// A Windows Installer database with a ProductName and a summary template.
void makePackage(const std::string& path, const wchar_t* product, const wchar_t* templ) {
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseW(core::Widen(path).c_str(), reinterpret_cast<LPCWSTR>(MSIDBOPEN_CREATE), &db), ERROR_SUCCESS);
  // A failed ASSERT returns from the lambda only, so the steps after it still run.
  auto run = [db](const std::wstring& sql) {
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewW(db, sql.c_str(), &view), ERROR_SUCCESS) << core::Narrow(sql);
    EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS) << core::Narrow(sql);
    MsiCloseHandle(view);
  };
  run(L"CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` CHAR(0) NOT NULL PRIMARY KEY `Property`)");
  // A null product leaves the table without a ProductName row, which checkControl reports as ''.
  // The name goes into the SQL as it is, so it must not hold a single quote.
  if (product) run(std::wstring(L"INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductName', '") + product + L"')");
  MSIHANDLE summary = 0;
  // The 4 is how many properties may be changed; with 0 the summary could not be written.
  ASSERT_EQ(MsiGetSummaryInformationW(db, nullptr, 4, &summary), ERROR_SUCCESS);
  EXPECT_EQ(MsiSummaryInfoSetPropertyW(summary, 7, VT_LPSTR, 0, nullptr, templ), ERROR_SUCCESS);
  EXPECT_EQ(MsiSummaryInfoPersist(summary), ERROR_SUCCESS);
  MsiCloseHandle(summary);
  // The summary must be persisted before this commit, which writes the database to its file;
  // closing without it would drop the changes.
  EXPECT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
  MsiCloseHandle(db);
}

TEST_F(RunInstallerTest, OnlyThisAgentsPackageForThisMachinePasses) {
  struct Case {
    const wchar_t* product;
    const wchar_t* templ;
    const char* error;  // empty: accepted
  };
  // The part of the template before the semicolon is the architecture. When it is empty, as in
  // ";1033", it reads as Intel and is refused on x64.
  const Case cases[] = {
      {L"mervane-service", L"x64;1033", ""},
      {L"other-service", L"x64;1033", "package 'other-service' is not mervane-service, refused"},
      {nullptr, L"x64;1033", "package '' is not mervane-service, refused"},
      {L"mervane-service", L"Arm64;1033", "package architecture 'Arm64' is not this machine's 'x64', refused"},
      {L"mervane-service", L";1033", "package architecture 'Intel' is not this machine's 'x64', refused"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = (root_.Path() / ("p" + std::to_string(i++) + ".msi")).string();
    makePackage(path, c.product, c.templ);
    auto s = checkControl(path, "x64");
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s) << path;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  const std::string notMsi = (root_.Path() / "text.msi").string();
  ASSERT_TRUE(utils::WriteFile(notMsi, "<html>not found</html>"));
  auto s = checkControl(notMsi, "x64");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("is not a readable package"), std::string::npos) << s.error().Message();
  EXPECT_EQ(machineArch(), "x64");
}

// One HTTP answer per connection on loopback.
class TinyServer {
 public:
  explicit TinyServer(std::string answer) : answer_(std::move(answer)) {
    WSADATA w;
    WSAStartup(MAKEWORD(2, 2), &w);
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so the system picks a free one and getsockname reads it back. As listen
    // comes before the thread starts, a client can connect before the first accept.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0) std::abort();
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET c = accept(fd_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        std::string req;
        char buf[1024];
        // A request can arrive in pieces, so reading goes on to the blank line that ends its
        // headers.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        send(c, answer_.data(), static_cast<int>(answer_.size()), 0);
        shutdown(c, SD_SEND);
        closesocket(c);
      }
    });
  }
  ~TinyServer() {
    // Closing the listening socket makes the blocked accept fail, which ends the thread's loop.
    // Joining first would wait forever.
    closesocket(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string answer_;
  SOCKET fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RunInstallerTest, DownloadWithTheLinkedLibcurl) {
  TinyServer server("HTTP/1.1 404 X\r\nContent-Length: 22\r\nConnection: close\r\n\r\n<html>not found</html>");
  Settings s;
  s.protocols = "http";
  s.freeFloor = 0;
  const std::string path = (data_ / "a.msi").string();
  // The HTTP status is not looked at: a 404 counts as done and its 22 bytes of body are stored.
  ASSERT_TRUE(downloadFile(path, server.Url("/a.msi"), s, {})) << path;
  EXPECT_EQ(testsupport::Slurp(path), "<html>not found</html>");
  // Too large, and a scheme not allowed: nothing is left.
  s.maxBytes = 4;
  // The promised 22 bytes exceed the cap of 4. The file from the first download goes too, since
  // downloadFile removes its target after a failure.
  EXPECT_FALSE(downloadFile(path, server.Url("/a.msi"), s, {}));
  EXPECT_FALSE(fs::exists(path));
  // Raised again so that only the scheme can be the reason for the next refusal.
  s.maxBytes = 1 << 20;
  s.protocols = "https";
  auto refused = downloadFile(path, server.Url("/a.msi?token=SECRET"), s, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().find("SECRET"), std::string::npos) << refused.error().Message();
  EXPECT_FALSE(fs::exists(path));
}

// Only a package this agent downloaded is taken from the folder again: one
// left there by anybody else, with the very checksum offered, never is.
TEST_F(RunInstallerTest, OnlyItsOwnDownloadIsTakenAgain) {
  const std::string body = "package 163";
  TinyServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n" + body);
  Settings s;
  s.protocols = "http";
  s.freeFloor = 0;
  const std::string sample = (root_.Path() / "sample").string();
  ASSERT_TRUE(utils::WriteFile(sample, body));
  auto md5 = getMd5(sample);
  ASSERT_TRUE(md5);
  const fs::path installers = data_ / "installers";
  fs::create_directories(installers);
  const std::string planted = (installers / "installer-00000000.msi").string();
  ASSERT_TRUE(utils::WriteFile(planted, body));

  protocol::DeviceUpgrade offer{.BuildNumber = "163", .Url = server.Url("/p.msi"), .Checksum = *md5};
  auto first = getFile(offer, s, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(*first, planted);
  EXPECT_EQ(testsupport::Slurp(*first), body);
  // A new download would have a new name.
  auto second = getFile(offer, s, {});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, *first);
}

// The held package is read by the checks and the installer; nobody writes,
// renames or deletes it until it is let go, and one that another handle
// may write is refused.
TEST_F(RunInstallerTest, HeldPackageIsReadOnlyForEverybody) {
  const std::string path = (root_.Path() / "held.msi").string();
  makePackage(path, L"mervane-service", L"x64;1033");
  const std::wstring wide = core::Widen(path);
  auto open = [&](DWORD access, DWORD share) -> DWORD {
    HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return ERROR_SUCCESS;
  };
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  ASSERT_TRUE(holdPackage(path));
  EXPECT_EQ(open(GENERIC_READ, FILE_SHARE_READ), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(checkControl(path, "x64"));
  EXPECT_EQ(open(GENERIC_WRITE, kShareAll), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(open(DELETE, kShareAll), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".moved").c_str()));
  releasePackage(path);
  EXPECT_EQ(open(GENERIC_WRITE, kShareAll), DWORD(ERROR_SUCCESS));

  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(holdPackage(path));
  CloseHandle(writer);
}

}  // namespace
}  // namespace auto_update
