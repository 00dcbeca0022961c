// The agent's memory and start-up, measured from outside on the real binary
// connected to the simulator, each beside a floor measured in the same round:
//  - start-up to a connected session (the simulator counts the upgrade)
//    against a bare program's TLS WebSocket upgrade to the same simulator:
//    the first start after provisioning (it creates the stores and writes
//    the device's files) and a restart of the same device (as at boot);
//  - resident and private memory of the connected agent with nothing to do
//    (/proc/<pid>/smaps_rollup), against the targets of 12 MB and 3 MB;
//  - resident memory a second after one `user` answer of new users
//    (default 50,000), against the peak of a floor program that parses the
//    same answer whole and stores it with the stores' schema.
// Each round prints its ratios; the summary is the median of the rounds'
// ratios, never one round's best against another's.
// Run by hand: [BENCH_AGENT=other-build] ./build/bench/memory_bench [rounds] [users]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "bench_support.h"
#include "agent_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
  long rssKiB = 0, pssKiB = 0, privateKiB = 0, dirtyKiB = 0, peakKiB = 0;
};

long field(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}

Memory memoryOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Memory m;
  m.rssKiB = field(dir + "/smaps_rollup", "Rss");
  m.pssKiB = field(dir + "/smaps_rollup", "Pss");
  // Private_Clean is mostly the agent's own program text, which no other
  // process maps; Private_Dirty is what the agent wrote.
  m.dirtyKiB = field(dir + "/smaps_rollup", "Private_Dirty");
  m.privateKiB = field(dir + "/smaps_rollup", "Private_Clean") + m.dirtyKiB;
  m.peakKiB = field(dir + "/status", "VmHWM");
  return m;
}

// The answer of `users` records at `version`; each later version changes
// every record (its display name), so that every answer writes them all.
std::string answerFrame(int users, int version = 1) {
  std::string out = R"({"channel":"user","data":{"notFound":null,"forbidden":null,"users":[)";
  const std::string verifier(512, 'a'), salt = "00112233445566778899aabbccddeeff";
  for (int i = 0; i < users; ++i) {
    const std::string n = std::to_string(i);
    out += (i ? "," : "") + std::string(R"({"id":"u-)") + n + R"(","username":"user)" + n +
           R"(","displayName":"User )" + n + " v" + std::to_string(version) + R"(","hashType":"sha256","hashMeta":"","srpVerifier":")" + verifier +
           R"(","srpSalt":")" + salt + R"(","userStatus":"Active","uid":0,"gid":0,"totpKey":"","privilege":"general","version":)" + std::to_string(version) + "}";
  }
  return out + R"(],"idType":"ID"}})";
}

// The most SQLite's page cache may hold for the agent's three stores, in MB:
// what this library's default cache size allows each connection.
double sqliteCacheMB() {
  SQLite::Database db(":memory:");
  const long pages = db.execAndGet("PRAGMA cache_size").getInt();
  const long pageSize = db.execAndGet("PRAGMA page_size").getInt();
  const double perStoreKiB = pages < 0 ? -pages : pages * pageSize / 1024.0;
  return 3 * perStoreKiB / 1024.0;
}

// Thrown so that the agent and the simulator are stopped on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Round {
  double startMs = 0, floorStartMs = 0, restartMs = 0, floorRestartMs = 0;
  Memory idle;
  std::vector<Memory> after;  // a second after each answer
  long floorPeakKiB = 0;
};

// One provisioned device, the simulator and the agent, as the integration
// tests set them up.
class Device : public testsupport::AgentHarness {
 public:
  void TestBody() override {}

  int Connections(const char* which) {
    auto j = core::json::Parse(testsupport::Http(control_, "GET", "/connections"));
    return j && j->contains(which) ? (*j)[which].get<int>() : -1;
  }

  // Milliseconds from spawning `start` until the simulator's `which` count grows.
  template <class Start>
  double UntilCounted(const char* which, Start start) {
    const int before = Connections(which);
    const auto t0 = Clock::now();
    start();
    while (Connections(which) <= before) {
      if (Clock::now() - t0 > std::chrono::seconds(20)) fail(std::string("nothing ") + which + "\n" + ServiceLog());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  double StartCounted() {
    // BENCH_AGENT names another build of the agent, to compare two builds.
    const char* other = std::getenv("BENCH_AGENT");
    return UntilCounted("accepted", [&] {
      agent_ = std::make_unique<testsupport::Process>(other && *other ? other : PLENX_AGENT_BIN,
                                                      std::vector<std::string>{}, Env(), tmp_ / "agent.out");
    });
  }

  double FloorCounted() {
    std::unique_ptr<testsupport::Process> floor;
    const double ms = UntilCounted("rejected", [&] {
      floor = std::make_unique<testsupport::Process>(BENCH_HANDSHAKE_FLOOR,
                                                     std::vector<std::string>{std::to_string(wssPort_),
                                                                              "/ws/v1/websocket"},
                                                     Env(), tmp_ / "floor.out");
    });
    floor->Wait(std::chrono::seconds(10));
    return ms;
  }

  Round Run(const std::vector<std::string>& frames, int users) {
    Round r;
    SetUpDevice("approved", "approved");
    if (::testing::Test::HasFatalFailure()) fail("device set-up");
    r.startMs = StartCounted();
    r.floorStartMs = FloorCounted();
    if (!testsupport::Eventually([&] { return LogHas("Verifier db ready") && !Received("systemInfo").empty(); },
                                 std::chrono::seconds(20)))
      fail("agent not ready\n" + ServiceLog());
    // Nothing to do: what remains after start-up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    r.idle = memoryOf(agent_->Pid());

    SQLite::Database verifier(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
    for (size_t k = 0; k < frames.size(); ++k) {
      if (testsupport::Http(control_, "POST", "/push-raw", frames[k]).find("\"sent\":1") == std::string::npos)
        fail("push");
      // Answer k stores every record at version k + 1, in one commit (the
      // log rotates within an answer: its lines cannot tell).
      const std::string stored =
          "SELECT count(*) FROM user_table WHERE version = " + std::to_string(k + 1);
      if (!testsupport::Eventually([&] { return verifier.execAndGet(stored).getInt() == users; },
                                   std::chrono::seconds(120)))
        fail("answer not stored\n" + ServiceLog().substr(0, 4000));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      r.after.push_back(memoryOf(agent_->Pid()));
    }
    if (StopAgent() != 0) fail("agent exit");

    // The same device again, its stores in place.
    r.restartMs = StartCounted();
    r.floorRestartMs = FloorCounted();
    if (StopAgent() != 0) fail("agent exit after the restart");

    const std::string answerFile = tmp_ / "answer.json";
    testsupport::Put(answerFile, frames.front());
    std::filesystem::create_directories(tmp_ / "floor");
    std::string out;
    const int rc = testsupport::RunCommand({BENCH_STORE_FLOOR, answerFile, Data() + "/data/verifier.db",
                                            Data() + "/random.db", tmp_ / "floor"},
                                           &out);
    if (rc != 0 || testsupport::JsonInt(out, "stored") != users) fail("store floor: " + out);
    r.floorPeakKiB = testsupport::JsonInt(out, "peak_kib");
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int users = argc > 2 ? std::atoi(argv[2]) : 50000;
  constexpr int kAnswers = 3;
  std::vector<std::string> frames;
  for (int v = 1; v <= kAnswers; ++v) frames.push_back(answerFrame(users, v));
  const double cacheMB = sqliteCacheMB();
  std::printf("load average at start: %.2f; %d answers of %d users, %zu bytes each; SQLite's cache up to %.1f MB\n",
              bench::LoadNow(), kAnswers, users, frames.front().size(), cacheMB);
  std::vector<double> startRatio, restartRatio, idleRss, idlePss, idleDirty, afterRatio, peakRatio;
  std::vector<std::vector<double>> held(kAnswers), heldRatio(kAnswers);
  for (int i = 0; i < rounds; ++i) {
    Round r;
    try {
      Device d;
      r = d.Run(frames, users);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "memory_bench: %s\n", e.what());
      return 1;
    }
    startRatio.push_back(r.startMs / r.floorStartMs);
    restartRatio.push_back(r.restartMs / r.floorRestartMs);
    idleRss.push_back(r.idle.rssKiB / 1024.0);
    idlePss.push_back(r.idle.pssKiB / 1024.0);
    idleDirty.push_back(r.idle.dirtyKiB / 1024.0);
    afterRatio.push_back(static_cast<double>(r.after.front().rssKiB) / r.floorPeakKiB);
    peakRatio.push_back(static_cast<double>(r.after.front().peakKiB) / r.floorPeakKiB);
    std::string answers;
    for (int k = 0; k < kAnswers; ++k) {
      held[k].push_back(r.after[k].dirtyKiB / 1024.0);
      heldRatio[k].push_back(held[k].back() / (idleDirty.back() + cacheMB));
      char piece[128];
      std::snprintf(piece, sizeof piece, "%s%d: dirty %.1f MB (%.2fx), rss %.1f", k ? "; " : "", k + 1,
                    held[k].back(), heldRatio[k].back(), r.after[k].rssKiB / 1024.0);
      answers += piece;
    }
    std::printf(
        "round %d: start-up to connected %.1f ms, bare handshake %.1f ms, ratio %.2f; restart %.1f ms, "
        "bare handshake %.1f ms, ratio %.2f | idle rss %.1f MB, pss %.1f MB, dirty %.1f MB | after answer %s | "
        "first answer: peak %.1f MB; floor peak %.1f MB; rss/floor peak %.2f, peak/floor peak %.2f\n",
        i + 1, r.startMs, r.floorStartMs, startRatio.back(), r.restartMs, r.floorRestartMs, restartRatio.back(),
        idleRss.back(), idlePss.back(), idleDirty.back(), answers.c_str(), r.after.front().peakKiB / 1024.0,
        r.floorPeakKiB / 1024.0, afterRatio.back(), peakRatio.back());
  }
  std::printf("median of %d rounds: first start/bare handshake %.2fx (%s), restart/bare handshake %.2fx (%s); "
              "idle rss %.1f MB (%s), pss %.1f MB (%s), private dirty %.1f MB (%s); "
              "rss after the answer/floor peak %.2fx (%s); agent peak/floor peak %.2fx (%s)\n",
              rounds, bench::Median(startRatio), bench::List(startRatio, "%.2f").c_str(), bench::Median(restartRatio),
              bench::List(restartRatio, "%.2f").c_str(), bench::Median(idleRss), bench::List(idleRss, "%.1f").c_str(),
              bench::Median(idlePss), bench::List(idlePss, "%.1f").c_str(), bench::Median(idleDirty),
              bench::List(idleDirty, "%.1f").c_str(), bench::Median(afterRatio),
              bench::List(afterRatio, "%.2f").c_str(), bench::Median(peakRatio), bench::List(peakRatio, "%.2f").c_str());
  for (int k = 0; k < kAnswers; ++k)
    std::printf("median of %d rounds: private dirty a second after answer %d %.1f MB (%s), "
                "over idle dirty + SQLite's cache %.2fx (%s)\n",
                rounds, k + 1, bench::Median(held[k]), bench::List(held[k], "%.1f").c_str(),
                bench::Median(heldRatio[k]), bench::List(heldRatio[k], "%.2f").c_str());
  std::printf("load average at end: %.2f\n", bench::LoadNow());
  return 0;
}
