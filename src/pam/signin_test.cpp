// SignIn against a scripted peer on a real socket: what the module makes of
// answers the real agent gives rarely or never (garbage, a dropped
// connection, silence), and that recording the event never changes the
// verdict.
#include "pam/signin.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "test_support/test_support.h"

namespace pam {
namespace {

using namespace std::chrono_literals;
using K = Outcome::Kind;

constexpr std::string_view kSep = "^^8894*5359^^";

// Accepts one connection and answers the n-th frame with replies[n]; past
// the end of the script it closes (or, with `hang`, stays silent until the
// client leaves). With `trickle`, each reply goes out a byte at a time, one
// every `trickle`. Records the frames it read.
class ScriptedAgent {
 public:
  ScriptedAgent(std::string path, std::vector<std::string> replies, bool hang = false,
                std::chrono::milliseconds trickle = {})
      : path_(std::move(path)), replies_(std::move(replies)), hang_(hang), trickle_(trickle) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedAgent() {
    Join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The frames read, once the client has left.
  const std::vector<std::string>& Join() {
    if (thread_.joinable()) thread_.join();
    return frames_;
  }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string buf;
    char chunk[4096];
    size_t answered = 0;
    for (;;) {
      const auto at = buf.find(kSep);
      if (at != std::string::npos) {
        frames_.push_back(buf.substr(0, at));
        buf.erase(0, at + kSep.size());
        if (answered == replies_.size() && !hang_) break;
        if (answered < replies_.size()) {
          const std::string out = replies_[answered++] + std::string(kSep);
          if (!Send(c, out)) break;
        }
        continue;
      }
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(c);
  }

  bool Send(int c, std::string_view out) {
    if (trickle_.count() == 0) return ::send(c, out.data(), out.size(), MSG_NOSIGNAL) >= 0;
    for (const char ch : out) {
      if (::send(c, &ch, 1, MSG_NOSIGNAL) < 0) return false;
      std::this_thread::sleep_for(trickle_);
    }
    return true;
  }

  std::string path_;
  std::vector<std::string> replies_;
  bool hang_;
  std::chrono::milliseconds trickle_;
  int fd_ = -1;
  std::vector<std::string> frames_;
  std::thread thread_;
};

std::string Refusal(int code) {
  return R"({"success":false,"error":{"code":)" + std::to_string(code) +
         R"(,"reason":"r"},"s_base64":null,"user_id":"","hash_type":"","hash_meta":""})";
}

class SignInTest : public ::testing::Test {
 protected:
  SignInReport Run(std::chrono::milliseconds limit = 5s) {
    return SignIn({.socket = sock_,
                   .deadline = std::chrono::steady_clock::now() + limit,
                   .user = "alice",
                   .password = "pw",
                   .recordActivity = true,
                   .host = "box"});
  }
  testsupport::TempDir tmp_;
  std::string sock_ = tmp_.File("a.sock");
};

TEST_F(SignInTest, TransportFailuresAreUnavailableAndGarbageIsBroken) {
  EXPECT_EQ(Run().outcome.kind, K::kUnreachable);  // nothing listens
  {
    ScriptedAgent agent(sock_, {});  // reads the request, closes
    EXPECT_EQ(Run().outcome.kind, K::kUnreachable);
  }
  {
    ScriptedAgent agent(sock_, {"this is not JSON"});
    const SignInReport r = Run();
    EXPECT_EQ(r.outcome.kind, K::kBroken);
    EXPECT_FALSE(r.detail.empty());
  }
  {
    ScriptedAgent agent(sock_, {}, /*hang=*/true);
    const auto start = std::chrono::steady_clock::now();
    const SignInReport r = Run(700ms);
    EXPECT_EQ(r.outcome.kind, K::kTimedOut) << r.detail;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 2s);
  }
  {
    // An answer that keeps coming, a byte at a time, ends at the deadline
    // too: no single read may wait longer than what is left.
    ScriptedAgent agent(sock_, {Refusal(3)}, /*hang=*/false, /*trickle=*/40ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(700ms).outcome.kind, K::kTimedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 2s);
  }
}

TEST_F(SignInTest, ARefusedDirectoryUserIsReportedAndAFailedReportChangesNothing) {
  {
    // disabled: the event goes out on the same, still plain, connection
    ScriptedAgent agent(sock_, {Refusal(8), R"({"success":true,"data":{}})"});
    const auto before = std::chrono::system_clock::now();
    const SignInReport r = Run();
    EXPECT_EQ(r.outcome.kind, K::kAnswered);
    EXPECT_EQ(r.outcome.code, 8);
    EXPECT_EQ(r.event, "user_login_failed");
    EXPECT_EQ(r.activityError, "");
    const auto frames = agent.Join();
    ASSERT_EQ(frames.size(), 2u);
    const auto req = core::json::Parse(frames[1]).value();
    EXPECT_EQ(req["action"], "add_activity");
    const auto& d = req["data"];
    EXPECT_EQ(d["event"], "user_login_failed");
    EXPECT_EQ(d["actor"], "alice");
    EXPECT_EQ(d["level"], 1);
    EXPECT_EQ(d["display_args"], core::json::Json::array({"alice", "box"}));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(d["log_time"].get<int64_t>(), ms);
    EXPECT_LT(d["log_time"].get<int64_t>(), ms + 5000);
  }
  {
    // the agent drops the connection instead of taking the event
    ScriptedAgent agent(sock_, {Refusal(11)});
    const SignInReport r = Run();
    EXPECT_EQ(r.outcome.kind, K::kAnswered);
    EXPECT_EQ(r.outcome.code, 11);
    EXPECT_EQ(r.event, "user_login_failed");
    EXPECT_FALSE(r.activityError.empty());
  }
  {
    // a name the directory does not know is nobody's failed sign-in
    ScriptedAgent agent(sock_, {Refusal(5)});
    const SignInReport r = Run();
    EXPECT_EQ(r.outcome.code, 5);
    EXPECT_EQ(r.event, "");
    EXPECT_EQ(agent.Join().size(), 1u);
  }
  {
    // a refusal without a code is no success
    ScriptedAgent agent(sock_, {R"({"success":false})"});
    const SignInReport r = Run();
    EXPECT_EQ(r.outcome.kind, K::kAnswered);
    EXPECT_NE(r.outcome.code, 0);
  }
}

}  // namespace
}  // namespace pam
