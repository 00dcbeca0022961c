#include "login_manager/login_manager.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "login_manager/login_manager_internal.h"
#include "protocol/protocol.h"
#include "test_support/test_support.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"
#include "websocket/testing/memory_connection.h"

namespace login_manager {
namespace {

using namespace std::chrono_literals;

class LoginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::GlobalWatcher().ResetForTest();
    utils::GlobalWatcher().Set(utils::WebsocketConnected);
    websocket::Conversation().ResetForTest();
    websocket::Conversation().Reset();
    websocket::Conversation().SetConn(conn_);
    // Queries wait for the test to take them, however slow the machine.
    websocket::Conversation().SetBufferResponseTimeout(5s);
    SetQuerySpacingForTest(kQuerySpacing);
  }
  void TearDown() override {
    websocket::Conversation().ResetForTest();
    utils::GlobalWatcher().ResetForTest();
  }

  // The next query the broker sent, as the cloud service reads it.
  protocol::GetUsers nextQuery() {
    // No sender runs in these tests: a query stays in the outgoing queue until this call moves it
    // to the connection. EXPECT is used because an ASSERT cannot return from a function with a
    // result.
    EXPECT_TRUE(websocket::Conversation().SendResponse());
    auto frame = conn_->NextWritten(2s);
    EXPECT_TRUE(frame);
    if (!frame) return {};
    auto env = core::json::Decode<websocket::Message>(frame->data);
    EXPECT_TRUE(env);
    EXPECT_EQ(env->Channel, "user");
    protocol::GetUsers q;
    EXPECT_TRUE(core::json::FromJson(env->Data, q, "GetUsers"));
    return q;
  }

  // Waits until `n` requests are pending (they are recorded before sending).
  static void awaitPending(std::size_t n) {
    (void)testsupport::Eventually([&] { return PendingForTest() == n; }, 1s, 2ms);
    ASSERT_EQ(PendingForTest(), n);
  }

  std::shared_ptr<websocket::MemoryConnection> conn_ =
      std::make_shared<websocket::MemoryConnection>();
};

// Alice and alice are one account: one query, one answer for both.
TEST_F(LoginManagerTest, OneQueryAndOneDoneServeEveryRequestForTheSameUserWhateverTheCase) {
  auto a = std::async(std::launch::async, [] { return LoginManager().Request("Alice", 5s); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(1));
  auto b = std::async(std::launch::async, [] { return LoginManager().Request("alice", 5s); });
  auto c = std::async(std::launch::async, [] { return LoginManager().Request("bob", 300ms); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(3));

  std::vector<std::string> asked;
  for (int i = 0; i < 2; ++i) {
    auto q = nextQuery();
    ASSERT_EQ(q.Users.size(), 1u);
    EXPECT_EQ(q.IDType, "Username");
    EXPECT_EQ(q.Users[0].Version, 0);
    asked.push_back(q.Users[0].ID);
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Alice", "bob"}));

  UserCtx rec;
  rec.Username = "ALICE";
  rec.UserID = "u-1";
  rec.SrpSalt = "0a";
  LoginManager().Done(rec, false);
  for (auto* f : {&a, &b}) {
    auto got = f->get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, rec);
  }
  // The other user's request is untouched by that answer.
  EXPECT_EQ(PendingForTest(), 1u);
  auto other = c.get();
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), ErrorRequestTimeout()));
  EXPECT_EQ(PendingForTest(), 0u);
}

// Requests for several accounts at once: their queries queue behind one
// another, each answer completes only its own account's requests, and one
// request given up on leaves its account's other request waiting.
TEST_F(LoginManagerTest, EachAnswerCompletesItsOwnAccountsRequestsOnly) {
  const std::vector<std::string> names{"ann", "ben", "cid", "dee"};
  std::stop_source giveUp;
  std::vector<std::future<core::Result<UserCtx>>> waiting;
  for (const auto& n : names)
    waiting.push_back(std::async(std::launch::async, [n] { return LoginManager().Request(n, 5s); }));
  ASSERT_NO_FATAL_FAILURE(awaitPending(names.size()));
  auto twin = std::async(std::launch::async, [] { return LoginManager().Request("BEN", 5s); });
  auto quitter = std::async(std::launch::async, [&] { return LoginManager().Request("ben", 5s, giveUp.get_token()); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(names.size() + 2));

  std::vector<std::string> asked;
  for (size_t i = 0; i < names.size(); ++i) asked.push_back(nextQuery().Users.at(0).ID);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, names) << "one query per account, none lost behind the others";

  giveUp.request_stop();
  ASSERT_EQ(quitter.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(core::Is(quitter.get().error(), ErrorRequestTimeout()));

  for (size_t i = names.size(); i-- > 0;) {
    UserCtx rec;
    rec.Username = names[i];
    rec.UserID = "u-" + names[i];
    LoginManager().Done(rec, false);
    auto got = waiting[i].get();
    ASSERT_TRUE(got) << names[i] << ": " << got.error().Message();
    EXPECT_EQ(got->UserID, rec.UserID);
    if (names[i] == "ben") {
      auto t = twin.get();
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->UserID, "u-ben");
    }
    // The accounts not yet answered are still waiting (ben's twin aside).
    EXPECT_EQ(PendingForTest(), i + (names[i] > "ben" ? 1 : 0));
  }
  EXPECT_FALSE(conn_->IsClosed());
}

// However often one account is asked for, the cloud sees one query per
// spacing: a fresh answer serves, an unanswered query is not repeated.
TEST_F(LoginManagerTest, AnAccountIsQueriedAtMostOncePerSpacing) {
  SetQuerySpacingForTest(400ms);
  auto first = std::async(std::launch::async, [] { return LoginManager().Request("ivy", 5s); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(1));
  EXPECT_EQ(nextQuery().Users.at(0).ID, "ivy");
  // The query was recorded before it was written, so before this, on the
  // steady clock the spacing is counted on.
  const auto firstSeen = std::chrono::steady_clock::now();
  UserCtx rec;
  rec.Username = "ivy";
  rec.UserID = "u-ivy";
  LoginManager().Done(rec, false);
  ASSERT_TRUE(first.get());
  for (int i = 0; i < 20; ++i) {
    auto again = LoginManager().Request("IVY", 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->UserID, "u-ivy");
  }
  // Nothing more was queued: the next thing written is a marker.
  ASSERT_TRUE(websocket::Conversation().BufferResponse("marker", protocol::GetDeviceStatus{}));
  ASSERT_TRUE(websocket::Conversation().SendResponse());
  auto frame = conn_->NextWritten(1s);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->data.find("\"marker\""), std::string::npos);

  // Once the spacing has passed on that clock (a sleep may wake early), a
  // new query goes out.
  while (std::chrono::steady_clock::now() < firstSeen + 400ms) std::this_thread::sleep_until(firstSeen + 400ms);
  auto later = std::async(std::launch::async, [] { return LoginManager().Request("ivy", 5s); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(1));
  EXPECT_EQ(nextQuery().Users.at(0).ID, "ivy");
  rec.UserStatus = "Disabled";
  LoginManager().Done(rec, false);
  auto got = later.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UserStatus, "Disabled");

  // An unanswered query: requests right after it fail at once, sending nothing.
  SetQuerySpacingForTest(2s);
  EXPECT_FALSE(LoginManager().Request("jo", 100ms));
  EXPECT_TRUE(conn_->IsClosed());
  const auto t0 = std::chrono::steady_clock::now();
  auto quick = LoginManager().Request("jo", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_FALSE(quick);
  EXPECT_TRUE(core::Is(quick.error(), ErrorRequestTimeout()));
}

// A refusal may come with nothing but a name. The name alone must find the request, whatever its
// case, and the refusal must win over the record. The connection stays open because an answer did
// arrive.
TEST_F(LoginManagerTest, ForbiddenWakesWithUserForbiddenEvenForANameOnlyRecord) {
  auto a = std::async(std::launch::async, [] { return LoginManager().Request("carol", 5s); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(1));
  UserCtx nameOnly;
  nameOnly.Username = "Carol";
  LoginManager().Done(nameOnly, true);
  auto got = a.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrorUserForbidden()));
  EXPECT_EQ(got.error().Message(), "user forbidden");
  EXPECT_FALSE(conn_->IsClosed());
}

TEST_F(LoginManagerTest, DoneWithNothingPendingChangesNothing) {
  UserCtx rec;
  rec.Username = "nobody";
  LoginManager().Done(rec, false);
  LoginManager().Done(rec, true);
  EXPECT_EQ(PendingForTest(), 0u);
}

// The query fits into the queue and is never sent, so the whole 150 ms are spent waiting for an
// answer. The late Done finds no entry, since the request removed its own before returning.
TEST_F(LoginManagerTest, TimeOutClosesTheConnectionAndALateDoneIsIgnored) {
  const auto start = std::chrono::steady_clock::now();
  auto got = LoginManager().Request("dave", 150ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrorRequestTimeout()));
  EXPECT_EQ(got.error().Message(), "login request timeout");
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_EQ(PendingForTest(), 0u);

  UserCtx late;
  late.Username = "dave";
  LoginManager().Done(late, false);
  EXPECT_EQ(PendingForTest(), 0u);
}

TEST_F(LoginManagerTest, WithoutSessionTimesOutAtOnceSendingNothing) {
  // Undoes the fixture's flag while leaving the conversation usable, so the flag alone decides the
  // outcome.
  utils::GlobalWatcher().Unset(utils::WebsocketConnected);
  const auto start = std::chrono::steady_clock::now();
  auto got = LoginManager().Request("erin", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrorRequestTimeout()));
  EXPECT_FALSE(conn_->IsClosed());
  EXPECT_EQ(PendingForTest(), 0u);
  // The outgoing queue is still empty: a marker is the first thing written.
  ASSERT_TRUE(websocket::Conversation().BufferResponse("marker", protocol::GetDeviceStatus{}));
  // Had the request queued a query, that would be written here ahead of the marker.
  ASSERT_TRUE(websocket::Conversation().SendResponse());
  auto frame = conn_->NextWritten(1s);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->data.find("\"marker\""), std::string::npos);
}

TEST_F(LoginManagerTest, CancelledWaitEndsAtOnceAndKeepsTheConnection) {
  std::stop_source stop;
  // The limit of 10 seconds is far above the 2 seconds allowed below, so an early end can come
  // only from the stop request.
  auto a = std::async(std::launch::async,
                      [&] { return LoginManager().Request("frank", 10s, stop.get_token()); });
  ASSERT_NO_FATAL_FAILURE(awaitPending(1));
  stop.request_stop();
  ASSERT_EQ(a.wait_for(2s), std::future_status::ready);
  auto got = a.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrorRequestTimeout()));
  EXPECT_FALSE(conn_->IsClosed());
  EXPECT_EQ(PendingForTest(), 0u);
}

// A query that cannot be queued leaves nothing pending and does not close
// the connection; only a full queue counts as a time-out.
struct QueueFailure {
  const char* name;
  std::string username;
  bool fillQueue;
  bool startConversation;
  // The errors are reached through functions, so the case stores the function and calls it when
  // comparing.
  const core::Error& (*want)();
};
// Listed by its name, not as the bytes of the case.
void PrintTo(const QueueFailure& c, std::ostream* os) { *os << c.name; }

class LoginManagerQueueTest : public LoginManagerTest,
                              public ::testing::WithParamInterface<QueueFailure> {};

// Both cases fail before the wait begins. A full queue gives the same error as an expired wait,
// yet the connection must stay open, because Request closes it only after waiting for an answer.
TEST_P(LoginManagerQueueTest, FailedQueueingLeavesNothingPending) {
  const auto& tc = GetParam();
  // Takes back the start made by the fixture, so queueing fails for a reason other than a full
  // queue.
  if (!tc.startConversation) websocket::Conversation().ResetForTest();
  if (tc.fillQueue) {
    // Replaces the fixture's 5 seconds, which the request would otherwise spend waiting for room.
    // The filler stays in the queue because nothing here sends it.
    websocket::Conversation().SetBufferResponseTimeout(100ms);
    ASSERT_TRUE(websocket::Conversation().BufferResponse("filler", protocol::GetDeviceStatus{}));
  }
  auto got = LoginManager().Request(tc.username, 5s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), tc.want())) << got.error().Message();
  EXPECT_EQ(PendingForTest(), 0u);
  EXPECT_FALSE(conn_->IsClosed());
}

// The last argument names the instances after their cases, so a failure shows QueueFull or
// NotStarted instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginManagerQueueTest,
    ::testing::Values(QueueFailure{"QueueFull", "gina", true, true, ErrorRequestTimeout},
                      QueueFailure{"NotStarted", "hank", false, false, ErrorInternal}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace login_manager
