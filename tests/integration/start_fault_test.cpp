// The real agent on broken data folders: a start that cannot go on ends with
// status 1 and names the file to fix (journal, the service manager's
// STATUS=, plenx-status); damaged stores are moved aside and the agent goes
// on with fresh ones; a terminal device status idles and says so.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "core/json.h"
#include "support.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The service manager's side of the notify protocol: a datagram socket the
// agent finds in NOTIFY_SOCKET.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~NotifyListener() { ::close(fd_); }
  // Everything received so far, one datagram a line.
  const std::string& Messages() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) received_.append(buf, n).append("\n");
    return received_;
  }
  bool Has(const std::string& text) { return Messages().find(text) != std::string::npos; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

std::string integrity(const std::string& path) {
  SQLite::Database h(path, SQLite::OPEN_READONLY);
  return h.execAndGet("PRAGMA integrity_check").getString();
}

// The agent leaves with _exit: its last commits may sit in the -wal file.
// Fold them into the file, so the page smashed below is the one read.
void checkpoint(const std::string& path) {
  SQLite::Database h(path, SQLite::OPEN_READWRITE);
  h.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void smashHeader(const std::string& path) {
  checkpoint(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(100, '\xab');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::vector<std::string> asideCopies(const std::string& path) {
  std::vector<std::string> out;
  const std::string prefix = fs::path(path).filename().string() + ".damaged-";
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal")) out.push_back(e.path());
  }
  return out;
}

class StartFaultTest : public AgentHarness {
 protected:
  void SetUp() override {
    notify_ = std::make_unique<NotifyListener>(tmp_ / "notify.sock");
    envOverrides_["NOTIFY_SOCKET"] = tmp_ / "notify.sock";
  }
  // The journal: standard error until the log file is set, then the log.
  std::string Journal() const { return Slurp(tmp_ / "agent.out") + ServiceLog(); }
  core::json::Json StatusJson() {
    std::string out;
    EXPECT_EQ(RunCommand({PLENX_STATUS_BIN, "--json"}, &out, Env()), 0) << out;
    auto j = core::json::Parse(out);
    return j ? *j : core::json::Json::object();
  }
  std::unique_ptr<NotifyListener> notify_;
};

// A file the start cannot go past: status 1 within the stop bound, no
// readiness, and the file named everywhere an administrator looks.
struct BrokenFile {
  const char* name;
  const char* file;  // relative to the data folder
  std::function<void(const std::string& data)> breakIt;
  friend void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }
};

class BrokenFileTest : public StartFaultTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenFileTest, EndsWithStatusOneAndNamesTheFile) {
  const BrokenFile& tc = GetParam();
  Provision("approved");
  tc.breakIt(Data());
  StartAgent();
  ASSERT_EQ(agent_->Wait(10s), 1) << Journal();
  const std::string file = Data() + "/" + tc.file;
  const std::string line = "(file to fix: " + file + ")";
  EXPECT_NE(Journal().find("level=error msg=\"The start stopped: "), std::string::npos) << Journal();
  EXPECT_NE(Journal().find(line), std::string::npos) << Journal();
  EXPECT_TRUE(notify_->Has("STATUS=start stopped: ")) << notify_->Messages();
  EXPECT_TRUE(notify_->Has(line)) << notify_->Messages();
  EXPECT_FALSE(notify_->Has("READY=1")) << notify_->Messages();
  EXPECT_FALSE(fs::exists(Socket()));

  auto st = StatusJson();
  EXPECT_EQ(st.value("state", ""), "start_failed") << core::json::Dump(st);
  EXPECT_EQ(st.value("start_failure_file", ""), file) << core::json::Dump(st);
  EXPECT_NE(st.value("advice", "").find(file), std::string::npos) << core::json::Dump(st);
  std::string text;
  RunCommand({PLENX_STATUS_BIN}, &text, Env());
  EXPECT_NE(text.find("File to fix:     " + file), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileTest,
    ::testing::Values(
        BrokenFile{"DeviceStatusMissing", "device_status", [](const std::string& d) { fs::remove(d + "/device_status"); }},
        BrokenFile{"SignatureNotJson", "device_signature",
                   [](const std::string& d) { Put(d + "/device_signature", "{\"bios_uuid\": "); }},
        BrokenFile{"ConfigVersionMissing", "config_version", [](const std::string& d) { fs::remove(d + "/config_version"); }},
        BrokenFile{"ConfigVersionGarbage", "config_version", [](const std::string& d) { Put(d + "/config_version", "three\x01"); }},
        BrokenFile{"LogFolderIsAFile", "log",
                   [](const std::string& d) {
                     fs::remove_all(d + "/log");
                     Put(d + "/log", "not a folder");
                   }},
        BrokenFile{"PrivateKeyTruncated", "private.key",
                   [](const std::string& d) { fs::resize_file(d + "/private.key", 20); }},
        BrokenFile{"K2Truncated", "k2", [](const std::string& d) { fs::resize_file(d + "/k2", 5); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartFaultTest, TerminalStatusIdlesReadyAndSaysWhy) {
  Provision("removed");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return notify_->Has("READY=1"); }, 10s)) << Journal();
  EXPECT_TRUE(notify_->Has("STATUS=idle: the device status is 'removed'")) << notify_->Messages();
  EXPECT_EQ(StatusJson().value("state", ""), "idle");
  EXPECT_EQ(StopAgent(), 0);
}

// As in a container without CAP_IPC_LOCK (no locked-memory allowance, the
// capability out of the bounding set): the start names the cause and its
// fix once, and plenx-status says so instead of "cloud unreachable".
TEST_F(StartFaultTest, MemoryThatCannotBeLockedIsNamedWithItsFix) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping CAP_IPC_LOCK needs root";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' mlock succeeds without locking anything";
#endif
  SetUpDevice("approved", "updated");
  agent_ = std::make_unique<Process>(
      "/usr/bin/prlimit",
      std::vector<std::string>{"--memlock=0:0", "/usr/bin/setpriv", "--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock",
                               "--", PLENX_AGENT_BIN},
      Env(), tmp_ / "agent.out");
  ASSERT_TRUE(Eventually([&] { return StatusJson().value("state", "") == "memory_locking_refused"; }, 15s))
      << core::json::Dump(StatusJson()) << Journal();
  const auto st = StatusJson();
  EXPECT_NE(st.value("advice", "").find("--capability=CAP_IPC_LOCK"), std::string::npos) << core::json::Dump(st);
  EXPECT_NE(st.value("advice", "").find("LimitMEMLOCK="), std::string::npos) << core::json::Dump(st);
  std::string text;
  RunCommand({PLENX_STATUS_BIN}, &text, Env());
  EXPECT_NE(text.find("Memory locking:  memory locking is not permitted"), std::string::npos) << text;
  EXPECT_EQ(Journal().find("memory locking is not permitted"), Journal().rfind("memory locking is not permitted"))
      << "said more than once";
  EXPECT_EQ(StopAgent(), 0);
}

// A store whose header is gone: moved aside, the agent starts with a fresh
// file. The random-key store's device key went with it, so no new key is
// made: the journal and plenx-status say so.
TEST_F(StartFaultTest, StoreWithABadHeaderIsMovedAsideAndTheStartGoesOn) {
  SetUpDevice("approved", "approved");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); }, 20s)) << ServiceLog();
  ASSERT_EQ(StopAgent(), 0);
  for (const char* store : {"random.db", "activity.db"}) smashHeader(Data() + "/" + store);

  StartAgent();
  ASSERT_TRUE(Eventually([&] { return notify_->Has("STATUS=started"); }, 20s)) << Journal();
  ASSERT_TRUE(Eventually([&] { return fs::exists(Socket()); }, 5s));
  for (const char* store : {"random.db", "activity.db"}) {
    SCOPED_TRACE(store);
    const std::string path = Data() + "/" + store;
    auto copies = asideCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(ServiceLog().find("The store '" + path + "' is damaged"), std::string::npos) << ServiceLog();
    EXPECT_NE(ServiceLog().find("kept as '" + copies[0] + "'"), std::string::npos);
  }
  EXPECT_TRUE(LogHas("0 random keys carried over, the others could not be read")) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return LogHas("The device random key is lost with the damaged store"); }, 10s))
      << ServiceLog();
  EXPECT_FALSE(LogHas("Created the device random key"));
  ASSERT_TRUE(Eventually([&] { return StatusJson().value("state", "") == "device_key_missing"; }, 5s))
      << core::json::Dump(StatusJson());
  EXPECT_NE(StatusJson().value("advice", "").find("random.db.keys-lost"), std::string::npos);
  EXPECT_EQ(StopAgent(), 0);
  for (const char* store : {"random.db", "activity.db", "data/verifier.db"})
    EXPECT_EQ(integrity(Data() + "/" + store), "ok") << store;
}

// An emptied random-key store: the description makes a new key, and the
// agent says so (journal, an activity event for the cloud, plenx-status).
TEST_F(StartFaultTest, EmptiedRandomStoreGetsANewKeyAloud) {
  SetUpDevice("approved", "approved");
  fs::resize_file(Data() + "/random.db", 0);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Created the device random key: random.db held none"); }, 20s))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return core::json::Dump(Received("log")).find("made a new device random key") != std::string::npos; }, 20s))
      << core::json::Dump(Received("log"));
  EXPECT_TRUE(Eventually([&] { return StatusJson().value("random_key", "") == "created"; }, 5s));
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

int64_t rootPage(const std::string& path, const std::string& table) {
  SQLite::Database h(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(h, "SELECT rootpage FROM sqlite_master WHERE name = ?");
  q.bind(1, table);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

int64_t count(const std::string& path, const std::string& sql) {
  try {
    SQLite::Database h(path, SQLite::OPEN_READONLY, 1000);
    return h.execAndGet(sql).getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

void smashPage(const std::string& path, int64_t page) {
  int64_t size = 0;
  {
    SQLite::Database h(path, SQLite::OPEN_READONLY);
    size = h.execAndGet("PRAGMA page_size").getInt64();
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  const std::string junk(size, '\xab');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A bad page behind an intact header in each store, found at the next start:
// each file moved aside, the verifier store and the random-key store's user
// rows refilled by the full synchronisation, the device key and the readable
// events carried over.
TEST_F(StartFaultTest, ABadPageInEachStoreIsMovedAsideAndRefilled) {
  SetUpDevice("approved", "approved");
  Http(control_, "POST", "/users",
       R"({"id":"u-alice","username":"alice","password":"pass","srpSalt":"00c0ffee00112233445566778899aabb",)"
       R"("userStatus":"Active","privilege":"general","displayName":"Alice"})");
  const std::string verifier = Data() + "/data/verifier.db", random = Data() + "/random.db",
                    activity = Data() + "/activity.db";
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return count(verifier, "SELECT count(srp_salt) FROM user_table") == 1; }, 20s))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return count(random, "SELECT count(hash_meta) FROM user") == 1; }, 5s));
  ASSERT_EQ(StopAgent(), 0);
  std::string key;
  {
    SQLite::Database h(random, SQLite::OPEN_READONLY);
    key = h.execAndGet("SELECT hex(value) FROM random WHERE type = 1").getString();
  }
  {
    // Events still waiting for upload, over many pages.
    SQLite::Database h(activity, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(h);
    for (int i = 0; i < 300; ++i) {
      SQLite::Statement ins(h, "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES "
                               "(0, '2024-05-06 07:08:09+00:00', ?, 'user_login_succeeded', '[\"alice\",\"host\"]')");
      ins.bind(1, "actor-" + std::to_string(i) + "-" + std::string(200, 'a'));
      ins.exec();
    }
    tx.commit();
  }
  const int64_t lastEvent = count(activity, "SELECT max(id) FROM activity_cache");
  struct Store {
    std::string path;
    std::function<int64_t()> page;
  };
  const std::vector<Store> stores{
      {verifier, [&] { return rootPage(verifier, "user_table"); }},
      {random, [&] { return rootPage(random, "user"); }},
      {activity, [&] { return count(activity, "PRAGMA page_count") / 2; }},
  };
  for (const Store& s : stores) {
    checkpoint(s.path);
    const int64_t page = s.page();
    ASSERT_GE(page, 2) << s.path;
    smashPage(s.path, page);
    ASSERT_NE(integrity(s.path), "ok") << s.path;
  }

  StartAgent();
  ASSERT_TRUE(Eventually([&] { return count(verifier, "SELECT count(srp_salt) FROM user_table") == 1; }, 20s))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return count(random, "SELECT count(hash_meta) FROM user") == 1; }, 5s)) << ServiceLog();
  {
    SQLite::Database h(random, SQLite::OPEN_READONLY);
    EXPECT_EQ(h.execAndGet("SELECT hex(value) FROM random WHERE type = 1").getString(), key);
  }
  EXPECT_TRUE(LogHas("1 random keys carried over; its users come back")) << ServiceLog();
  EXPECT_FALSE(LogHas("Created the device random key"));
  const std::string log = ServiceLog();
  const auto at = log.find(" events carried over");
  ASSERT_NE(at, std::string::npos) << log;
  const int kept = std::stoi(log.substr(log.rfind(' ', at - 1) + 1));
  EXPECT_GT(kept, 200);
  EXPECT_LT(kept, 300);
  ASSERT_EQ(StopAgent(), 0);
  // Both sides of the bad page, under their identifiers.
  EXPECT_EQ(count(activity, "SELECT count(actor) FROM activity_cache"), kept);
  EXPECT_EQ(count(activity, "SELECT min(id) FROM activity_cache"), 1);
  EXPECT_EQ(count(activity, "SELECT max(id) FROM activity_cache"), lastEvent);
  for (const Store& s : stores) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(asideCopies(s.path).size(), 1u);
    EXPECT_NE(log.find("The store '" + s.path + "' is damaged"), std::string::npos) << log;
    EXPECT_EQ(integrity(s.path), "ok");
  }
}

}  // namespace
}  // namespace testsupport
