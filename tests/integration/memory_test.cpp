// Secrets out of readable memory: a scan of the running agent's readable
// mappings, as root, after the session is set up and after the device's
// random key was handed out.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_harness.h"
#include "crypto/crypto.h"
#include "ipc/client/client.h"
#include "srp/srp.h"

namespace testsupport {
namespace {

class MemoryTest : public AgentHarness {};

// Names of the secrets found in the readable mappings of `pid`.
std::vector<std::string> FindInMemory(pid_t pid, const std::vector<std::pair<std::string, core::Bytes>>& secrets) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  if (mem < 0) return found;
  size_t longest = 0;
  for (const auto& [name, secret] : secrets) longest = std::max(longest, secret.size());
  // Read in chunks that overlap by a secret's length less one, so a secret
  // across a chunk boundary is still found.
  constexpr uint64_t kChunk = 1 << 20;
  std::vector<uint8_t> buf(kChunk + longest);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.empty() || perms[0] != 'r') continue;
    const size_t dash = range.find('-');
    const uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Only a sanitizer's shadow maps this much; it holds no copy of data.
    if (to - from > (uint64_t{4} << 30)) continue;
    std::vector<bool> hit(secrets.size());
    for (uint64_t at = from; at < to; at += kChunk) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk + longest - 1, to - at));
      const ssize_t n = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;  // e.g. [vvar]
      for (size_t i = 0; i < secrets.size(); ++i) {
        const core::Bytes& secret = secrets[i].second;
        if (!hit[i] && std::search(buf.begin(), buf.begin() + n, secret.begin(), secret.end()) != buf.begin() + n) {
          hit[i] = true;
          found.push_back(secrets[i].first + " in " + line);
        }
      }
    }
  }
  ::close(mem);
  return found;
}

TEST_F(MemoryTest, NoKeyIsLeftInReadableMemoryOfARunningAgent) {
  SetUpDevice("init", "updated");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }, 20s))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo").size() == 1; }, 10s)) << ServiceLog();

  const std::string k2 = Slurp(Data() + "/k2");
  ASSERT_EQ(k2.size(), 16u);
  const core::Bytes key2(k2.begin(), k2.end());
  const core::Bytes master = core::Base64Decode(kMasterKey).value();
  auto opened = crypto::Decrypt(core::AsBytes(Slurp(Data() + "/private.key")), key2);
  ASSERT_TRUE(opened) << opened.error().Message();
  const std::string keyText(opened->begin(), opened->end());
  const core::Bytes der = core::Base64Decode(keyText).value();
  ASSERT_GT(der.size(), 1000u);

  // Slices too: a freed copy loses its first bytes to the allocator's
  // links, and bytes 300-363 of the DER lie inside the private exponent.
  const auto found = FindInMemory(
      agent_->Pid(), {{"key 2", key2},
                      {"master key", master},
                      {"private key DER", der},
                      {"private exponent slice of the DER", core::Bytes(der.begin() + 300, der.begin() + 364)},
                      {"private key text", core::AsBytes(keyText)},
                      {"slice of the private key text", core::AsBytes(keyText.substr(400, 64))}});
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_EQ(StopAgent(), 0);
}

// The device's random key, handed to signed-in callers, leaves no copy in
// the agent: not the answer's text, not the plain message before encryption,
// not the decrypted key. A freed buffer loses its first bytes to the
// allocator's links, so the tails are looked for too.
TEST_F(MemoryTest, NoCopyOfTheRandomKeyAfterItWasHandedOut) {
  SetUpDevice("approved", "approved");
  const std::string salt = srp::NewSaltHex();
  const core::json::Json alice{{"id", "u-alice"}, {"username", "alice"}, {"displayName", "alice"},
                               {"hashType", "sha256"}, {"hashMeta", ""},
                               {"srpVerifier", srp::PasswordVerifier(salt, "u-alice", "pw 1")},
                               {"srpSalt", salt}, {"userStatus", "Active"}, {"privilege", "general"}, {"version", 1}};
  ASSERT_NE(Http(control_, "POST", "/users", alice.dump()).find("stored"), std::string::npos);
  StartAgent();
  // A sign-in asks the cloud for the record: the session must be up first.
  auto cloudReady = [&] {
    auto c = ipc::client::Client::Connect(Socket(), 2s);
    if (!c) return false;
    auto a = (*c)->Call("check_websocket_connected", std::nullopt);
    return a && a->success && a->json["data"].value("ready", false);
  };
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready") && cloudReady(); }, 30s)) << ServiceLog();

  std::string keyText;
  for (int i = 0; i < 3; ++i) {
    auto c = ipc::client::Client::Connect(Socket(), 10s);
    ASSERT_TRUE(c) << c.error().Message();
    auto in = (*c)->Auth("alice", "pw 1");
    ASSERT_TRUE(in && in->success) << (in ? in->json.dump() : in.error().Message()) << ServiceLog();
    for (int j = 0; j < 2; ++j) {
      auto key = (*c)->Call("get_random_key", core::json::Json{{"username", "alice"}});
      ASSERT_TRUE(key && key->success) << (key ? key->json.dump() : key.error().Message());
      const std::string text = key->json["data"]["key"].get<std::string>();
      if (!keyText.empty()) {
        EXPECT_EQ(text, keyText);  // the device's one key
      }
      keyText = text;
    }
  }
  const core::Bytes raw = core::Base64Decode(keyText).value();
  ASSERT_EQ(raw.size(), 32u);
  const std::vector<std::pair<std::string, core::Bytes>> forms = {
      {"random key text", core::AsBytes(keyText)},
      {"random key text without its first bytes", core::AsBytes(keyText.substr(16))},
      {"random key", raw},
      {"random key without its first bytes", core::Bytes(raw.begin() + 16, raw.end())}};

  // The scan sees what is there: every form in this process's memory, and
  // the device's id in the agent's.
  for (const auto& form : forms) EXPECT_FALSE(FindInMemory(::getpid(), {form}).empty()) << form.first;
  EXPECT_FALSE(FindInMemory(agent_->Pid(), {{"device id", core::AsBytes(uuid_)}}).empty());

  const auto found = FindInMemory(agent_->Pid(), forms);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_EQ(StopAgent(), 0);
}

// Resident and peak resident bytes of `pid`.
struct Resident {
  long long now = 0, peak = 0;
};
Resident ResidentOf(pid_t pid) {
  Resident r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) r.now = std::stoll(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) r.peak = std::stoll(line.substr(6)) * 1024;
  }
  return r;
}

int StoredUsers(const std::string& data) {
  SQLite::Database v(data + "/data/verifier.db", SQLite::OPEN_READONLY);
  return v.execAndGet("SELECT count(*) FROM user_table").getInt();
}

// What `pid` wrote and holds: its Private_Dirty bytes.
[[maybe_unused]] long long PrivateDirtyOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.starts_with("Private_Dirty:")) return std::stoll(line.substr(14)) * 1024;
  return -1;
}

// A `user` frame of `users` new records at `version`.
[[maybe_unused]] std::string UsersFrame(int users, int version) {
  const std::string verifier(512, 'a'), salt = "00112233445566778899aabbccddeeff";
  std::string out = R"({"channel":"user","data":{"users":[)";
  for (int i = 0; i < users; ++i) {
    const std::string n = std::to_string(i);
    out += (i ? "," : "") + std::string(R"({"id":"u-)") + n + R"(","username":"user)" + n +
           R"(","displayName":"User )" + n + " v" + std::to_string(version) +
           R"(","hashType":"sha256","srpVerifier":")" + verifier + R"(","srpSalt":")" + salt +
           R"(","userStatus":"Active","privilege":"general","version":)" + std::to_string(version) + "}";
  }
  return out + R"(],"idType":"ID"}})";
}

// Two million empty records in a 6 MB frame once cost gigabytes and half a
// minute, and a line per record pushed the log history out. The frame is
// refused within a small multiple of its size, on the same session, and a
// normal answer after it is applied with one line for its records without
// an ID.
TEST_F(MemoryTest, AnswerOfMillionsOfEmptyRecordsIsRefusedWithinItsBudget) {
  SetUpDevice("init", "updated");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }, 20s))
      << ServiceLog();
  std::string frame = R"({"channel":"user","data":{"users":[{})";
  frame.reserve(6100000);
  for (int i = 1; i < 2000000; ++i) frame += ",{}";
  frame += R"(],"idType":"ID"}})";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NE(Http(control_, "POST", "/push-raw", frame).find("\"sent\":1"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return LogHas("json: decoded size over the budget for the text's length"); }, 30s))
      << ServiceLog().substr(0, 4000);
  const auto took = std::chrono::steady_clock::now() - started;
  const Resident after = ResidentOf(agent_->Pid());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow and quarantine are no part of the agent's budget.
  EXPECT_LT(after.peak, static_cast<long long>(10 * frame.size())) << "peak " << after.peak << " bytes";
#endif
  std::printf("refused in %lld ms, peak %lld KiB, frame %zu bytes\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              after.peak >> 10, frame.size());

  const std::string salt = srp::NewSaltHex();
  const core::json::Json user{{"id", "u-1"},       {"username", "user1"},
                              {"displayName", "User 1"}, {"hashType", "sha256"},
                              {"srpVerifier", srp::PasswordVerifier(salt, "u-1", "pw")},
                              {"srpSalt", salt},    {"userStatus", "Active"},
                              {"privilege", "general"},  {"version", 1}};
  const std::string mixed =
      R"({"users":[{},{"username":"no-id"},{"id":""},{"id":null},)" + user.dump() + R"(],"idType":"ID"})";
  ASSERT_NE(Push("user", mixed).find("\"sent\":1"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return StoredUsers(Data()) == 1; }, 20s)) << ServiceLog().substr(0, 4000);
  EXPECT_EQ(LogCount("skipped 4 user records without an id"), 1u) << ServiceLog().substr(0, 4000);
  // The session that carried the frame carried the answer: no reconnect.
  const auto conns = core::json::Parse(Http(control_, "GET", "/connections")).value();
  EXPECT_EQ(conns["accepted"], 1) << conns.dump();
  // Nothing rotated the log, and its start is still there.
  EXPECT_TRUE(LogHas("Verifier db ready"));
  EXPECT_FALSE(std::filesystem::exists(Data() + "/log/service.log_1"));
  EXPECT_EQ(StopAgent(), 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every large answer gives its memory back, the second and later ones too:
// they once stayed in thread arenas the allocator never trimmed, and the
// page cache and list rows made during an answer pinned its freed pages.
TEST_F(MemoryTest, EveryLargeAnswerGivesItsMemoryBack) {
  constexpr int kUsers = 30000;
  SetUpDevice("approved", "approved");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready") && !Received("systemInfo").empty(); }, 20s))
      << ServiceLog();
  std::this_thread::sleep_for(2s);
  const long long idle = PrivateDirtyOf(agent_->Pid());
  SQLite::Database verifier(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
  for (int version = 1; version <= 3; ++version) {
    const std::string frame = UsersFrame(kUsers, version);
    ASSERT_NE(Http(control_, "POST", "/push-raw", frame).find("\"sent\":1"), std::string::npos);
    const std::string stored = "SELECT count(*) FROM user_table WHERE version = " + std::to_string(version);
    ASSERT_TRUE(Eventually([&] { return verifier.execAndGet(stored).getInt() == kUsers; }, 60s))
        << ServiceLog().substr(0, 4000);
    std::this_thread::sleep_for(1s);
    // What stays: the list of directory accounts' rows (about 150 bytes a
    // user) and SQLite's caches of the three stores (at most 6 MB), against
    // a frame of 22 MB whose tree and records take several times that.
    const long long held = PrivateDirtyOf(agent_->Pid()) - idle;
    EXPECT_LT(held, 12ll << 20) << "answer " << version << ": " << (held >> 10) << " KiB over idle, frame "
                                << frame.size() << " bytes";
    std::printf("answer %d: %lld KiB over idle (%lld KiB)\n", version, held >> 10, idle >> 10);
  }
  EXPECT_EQ(StopAgent(), 0);
}
#endif

}  // namespace
}  // namespace testsupport
