// The link to the cloud cut by nftables right after a push: every event the
// agent accepted reaches the cloud, and only a batch in flight when the
// connection died can arrive twice.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <sstream>

#include "agent_harness.h"
#include "ipc/client/client.h"

namespace testsupport {
namespace {

constexpr int kEvents = 250;  // three batches: 100, 100, 50
constexpr size_t kBatch = 100;

// The path of a system tool, or "" when it is not installed.
std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return "";
}

class PartitionTest : public AgentHarness {
 protected:
  void SetUp() override {
    nft_ = Tool("nft");
    const std::string ip = Tool("ip");
    if (nft_.empty() || ip.empty()) GTEST_SKIP() << "nft or ip is not installed (scripts/bootstrap.sh)";
    // A network namespace of this thread alone: the simulator, the agent and
    // the nft table live in it and leave the host's network untouched.
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "cannot make a network namespace here: " << std::strerror(errno);
    inNamespace_ = true;
    std::string out;
    ASSERT_EQ(RunCommand({ip, "link", "set", "lo", "up"}, &out), 0) << out;
    // A closed socket's unsent data is given up after one retry, as a long
    // outage would: otherwise the kernel might still deliver it once the
    // cut is mended, and a lost frame would not show.
    Put("/proc/sys/net/ipv4/tcp_orphan_retries", "1");
  }
  void TearDown() override {
    if (agent_) (void)StopAgent();
    if (inNamespace_) {
      ASSERT_EQ(::setns(saved_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (saved_ >= 0) ::close(saved_);
  }

  // Drops every packet to or from the simulator's WebSocket port.
  void Cut() {
    const std::string port = std::to_string(wssPort_);
    const std::string script = "add table inet partition\n"
                               "add chain inet partition out { type filter hook output priority 0; policy accept; }\n"
                               "add rule inet partition out tcp dport " + port + " drop\n"
                               "add rule inet partition out tcp sport " + port + " drop\n";
    std::string out;
    ASSERT_EQ(RunCommand({nft_, "-f", "-"}, &out, {}, script), 0) << out;
  }
  void Mend() {
    std::string out;
    ASSERT_EQ(RunCommand({nft_, "delete", "table", "inet", "partition"}, &out), 0) << out;
  }

  // How often the simulator received each of this test's events.
  std::map<std::string, int> Arrivals() {
    static const std::regex name("^(p-[0-9]+) has signed in");
    std::map<std::string, int> n;
    for (const auto& env : Received("log")) {
      for (const auto& m : env["data"]) {
        std::smatch hit;
        const std::string text = m.value("event", "");
        if (std::regex_search(text, hit, name)) ++n[hit[1].str()];
      }
    }
    return n;
  }

  std::string nft_;
  // The service log's last lines, without the uploads' payloads.
  std::string Tail() {
    std::string out;
    std::istringstream in(ServiceLog());
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      if (line.find(">>> [log]") != std::string::npos) line = line.substr(0, 200) + " ...";
      last.push_back(line);
      if (last.size() > 60) last.pop_front();
    }
    for (const auto& l : last) out += l + "\n";
    return out;
  }

  int saved_ = -1;
  bool inNamespace_ = false;
};

TEST_F(PartitionTest, NoAcceptedEventIsLostAndOnlyTheBatchInFlightArrivesTwice) {
  // A silent link is declared dead 8 to 16 s after its last frame (the
  // keep-alive timer ticks every half of the limit): after the 6 s pause, so
  // the next batch is written into the cut connection first.
  envOverrides_["PLENX_LINK_IDLE_MS"] = "16000";
  SetUpDevice("init", "updated");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }, 20s)) << ServiceLog();

  auto client = ipc::client::Client::Connect(Socket(), 10s);
  ASSERT_TRUE(client) << client.error().Message();
  for (int i = 0; i < kEvents; ++i) {
    const core::json::Json ev{{"level", 0},
                              {"log_time", 1700000000000 + i},
                              {"actor", "partition"},
                              {"event", "user_login_succeeded"},
                              {"display_args", {"p-" + std::to_string(i), "host"}}};
    auto a = (*client)->Call("add_activity", ev);
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(a->success) << a->json.dump();
  }

  // Cut right after the first batch of these events reached the cloud.
  ASSERT_TRUE(Eventually([&] { return !Arrivals().empty(); }, 30s)) << Tail();
  const size_t ended = LogCount("readConn thread done");
  ASSERT_NO_FATAL_FAILURE(Cut());
  const size_t before = Arrivals().size();

  // Until the link is declared dead the next batch is written into it. No
  // new session comes up while the cut lasts.
  ASSERT_TRUE(Eventually([&] { return LogCount("readConn thread done") > ended; }, 30s)) << Tail();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Arrivals().size(), before);
  EXPECT_TRUE(LogHas("upload activity failed: websocket message not acknowledged")) << Tail();
  ASSERT_NO_FATAL_FAILURE(Mend());

  ASSERT_TRUE(Eventually([&] { return Arrivals().size() == static_cast<size_t>(kEvents); }, 60s))
      << "received " << Arrivals().size() << " of " << kEvents << "\n" << Tail();
  // Nothing more is on its way: the cache is empty after the last pong.
  std::this_thread::sleep_for(7s);
  const auto arrivals = Arrivals();
  int duplicates = 0;
  for (const auto& [event, n] : arrivals) {
    EXPECT_LE(n, 2) << event;
    duplicates += n - 1;
  }
  // One connection died: at most the one batch it carried unacknowledged.
  EXPECT_LE(duplicates, static_cast<int>(kBatch));
  RecordProperty("duplicates", duplicates);
  std::cout << "partition: " << kEvents << " events, 0 lost, " << duplicates << " duplicates\n";
  SQLite::Database cache(Data() + "/activity.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(cache.execAndGet("SELECT count(*) FROM activity_cache").getInt(), 0);
}

}  // namespace
}  // namespace testsupport
