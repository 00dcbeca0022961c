// The named pipe transport under Wine: connections, frames both ways, the
// peer's identity, the first-instance rule and the ways a wait ends.
#include "ipc/pipe_windows.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/win32.h"
#include "ipc/channel.h"
#include "ipc/client/client.h"

namespace ipc::pipe {
namespace {

using namespace std::chrono_literals;

// Joins the process id and a counter, so process 42 gets names ending in 42-0, 42-1 and so on.
// Tests and parallel runs then never meet on one name, which the first-instance rule would refuse.
std::string uniqueName() {
  static std::atomic<int> n{0};
  return R"(\\.\pipe\plenx-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
}

// Closes one pipe handle exactly once. A move leaves INVALID_HANDLE_VALUE behind, so the source's
// destructor does nothing.
struct Owned {
  HANDLE h = INVALID_HANDLE_VALUE;
  Owned() = default;
  explicit Owned(HANDLE v) : h(v) {}
  Owned(Owned&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
  ~Owned() { reset(); }
  void reset() {
    if (h != INVALID_HANDLE_VALUE) {
      // Forget has to come before CloseHandle: Windows may give the same handle value to a later
      // handle, which would then inherit this one's time limit.
      Forget(h);
      ::CloseHandle(h);
    }
    h = INVALID_HANDLE_VALUE;
  }
};

// The server here is this test's own account, not LocalSystem.
void ExpectOwnAccountAsServer() {
  auto own = OwnAccountSid();
  ASSERT_TRUE(own) << own.error().Message();
  ExpectServerAccountForTest(*own);
}

struct PipeTest : ::testing::Test {
  std::string name = uniqueName();
  std::unique_ptr<Listener> listener;
  void TearDown() override { ExpectServerAccountForTest(""); }
  void SetUp() override {
    ExpectOwnAccountAsServer();
    auto l = Listener::Create(name);
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
  }
  // A client connection and the server's end of it.
  std::pair<Owned, Owned> Connected() {
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto c = Connect(name, 5s);
    EXPECT_TRUE(c) << c.error().Message();
    auto s = accepted.get();
    EXPECT_TRUE(s) << s.error().Message();
    return {Owned(c ? *c : INVALID_HANDLE_VALUE), Owned(s ? *s : INVALID_HANDLE_VALUE)};
  }
};

TEST_F(PipeTest, FramesBothWaysAndTheEndOfTheStream) {
  auto [client, server] = Connected();
  StringIpc c(client.h, kFrameSeparator), s(server.h, kFrameSeparator);
  std::thread writer([&] {
    ASSERT_TRUE(c.Write("hello"));
    // The largest frame: more than one transfer of the pipe's buffer.
    ASSERT_TRUE(c.Write(std::string(kMaxFrame, 'y')));
  });
  auto one = s.Read();
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, "hello");
  auto two = s.Read();
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->value_or(""), std::string(kMaxFrame, 'y'));
  writer.join();
  ASSERT_TRUE(s.Write("back"));
  auto back = c.Read();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "back");
  client.reset();
  auto end = s.Read();
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(*end, std::nullopt);
}

TEST_F(PipeTest, PeerIsTheAccountTheClientConnectedAs) {
  auto [client, server] = Connected();
  auto peer = PeerOf(server.h);
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_EQ(peer->sid, OwnAccountSid().value_or("?"));
  // The impersonation ended with the call: this thread is itself again.
  HANDLE token = nullptr;
  EXPECT_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  if (token) ::CloseHandle(token);
  // The frames still flow after the server looked at the client.
  ASSERT_TRUE(Write(client.h, "a"));
  char b;
  auto n = Read(server.h, &b, 1);
  ASSERT_TRUE(n && *n == 1);
}

// A client writes nothing to a server that is not the account it expects
// (LocalSystem unless a test says otherwise): the connection is closed.
TEST_F(PipeTest, ClientRefusesAServerOfAnotherAccount) {
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  ExpectServerAccountForTest("S-1-5-18");
  auto c = Connect(name, 5s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("not as S-1-5-18: refused"), std::string::npos) << c.error().Message();
  ExpectServerAccountForTest("S-1-5-21-1-2-3-1001");
  auto other = ipc::client::Client::Connect(name, 5s);
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), ipc::client::ErrTransport())) << other.error().Message();
  // The server got nothing: a refused client that was accepted at all has
  // already closed its end (one that came and went is skipped).
  listener->Stop();
  auto s = accepted.get();
  if (s) {
    Owned server(*s);
    char b;
    auto n = Read(server.h, &b, 1);
    EXPECT_TRUE(!n || *n == 0) << "bytes from a refused client";
  }
}

TEST_F(PipeTest, SecondServerOfTheNameIsRefusedUntilTheFirstCloses) {
  auto again = Listener::Create(name);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos) << again.error().Message();
  // Destroying the listener must release the name by itself, since the next Create runs straight
  // away without a retry.
  listener.reset();
  auto after = Listener::Create(name);
  EXPECT_TRUE(after) << after.error().Message();
}

TEST_F(PipeTest, StopEndsAPendingAccept) {
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  // The timeout shows that the accept is really waiting, so the Stop below ends a pending wait and
  // not one that had yet to begin.
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
  listener->Stop();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto got = accepted.get();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("use of closed network connection"), std::string::npos);
  // The stop lasts: a later accept has to fail too instead of waiting for a client.
  EXPECT_FALSE(listener->Accept()) << "an accept after the stop";
}

TEST_F(PipeTest, ReadsGiveUpAfterTheLimitAndShutdownEndsThemAtOnce) {
  auto [client, server] = Connected();
  char b[16];
  SetTimeouts(server.h, 150ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = Read(server.h, b, sizeof b);
  ASSERT_FALSE(late);
  // Ten milliseconds below the limit of 150, to allow for coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  // The connection still works after a read gave up.
  ASSERT_TRUE(Write(client.h, "z"));
  // The byte must arrive here. Had the read that gave up stayed pending in the pipe, it would have
  // taken the byte instead.
  auto z = Read(server.h, b, sizeof b);
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(*z, 1u);

  // With no limit set, only the Shutdown below can end the pending read.
  SetTimeouts(server.h, 0ms);
  auto pending = std::async(std::launch::async, [&] { return Read(server.h, b, sizeof b); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  Shutdown(server.h);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto ended = pending.get();
  // Either an error or an end of stream will do; what counts is that the read returns.
  EXPECT_TRUE(!ended || *ended == 0);
  auto after = Read(server.h, b, sizeof b);
  EXPECT_TRUE(!after || *after == 0) << "a read after the shutdown waited or got bytes";
}

TEST_F(PipeTest, ClientsBeyondOneInstanceAreEachAccepted) {
  // Every accept leaves a fresh instance listening.
  std::vector<std::pair<Owned, Owned>> held;
  // All eight pairs stay open, so no round can reuse an earlier instance: each connection needs
  // one that an earlier Accept left listening.
  for (int i = 0; i < 8; ++i) held.push_back(Connected());
  for (auto& [c, s] : held) {
    ASSERT_TRUE(Write(c.h, "p"));
    char b;
    auto n = Read(s.h, &b, 1);
    ASSERT_TRUE(n && *n == 1);
  }
}

// Where the server's process cannot be opened the pipe's owner decides:
// LocalSystem or the Administrators pass, any other account does not.
TEST(PipeOwner, OnlyTheSystemOrTheAdministratorsPass) {
  struct Case {
    const wchar_t* sddl;
    bool pass;
  } cases[] = {
      {L"O:SYD:(A;;GA;;;WD)", true},
      {L"O:BAD:(A;;GA;;;WD)", true},
      {L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", false},
      {L"O:WDD:(A;;GA;;;WD)", false},
  };
  for (const auto& c : cases) {
    const std::string name = uniqueName();
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Owned server(
        ::CreateNamedPipeW(core::Widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, &sa));
    ::LocalFree(sd);
    ASSERT_NE(server.h, INVALID_HANDLE_VALUE) << ::GetLastError();
    Owned client(::CreateFileW(core::Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr));
    ASSERT_NE(client.h, INVALID_HANDLE_VALUE) << ::GetLastError();
    auto st = CheckServerByOwner(client.h);
    EXPECT_EQ(static_cast<bool>(st), c.pass) << core::Narrow(c.sddl) << ": " << (st ? "ok" : st.error().Message());
  }
}

// Nobody serves this fresh name, so the client must report a transport error, which callers can
// tell from other failures with core::Is.
TEST(PipeClient, MissingServerIsATransportFailure) {
  auto c = ipc::client::Client::Connect(uniqueName(), 1s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), ipc::client::ErrTransport())) << c.error().Message();
}

}  // namespace
}  // namespace ipc::pipe
