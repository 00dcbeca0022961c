#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity.h"
#include "activity/activity_test_support.h"
#include "core/json.h"
#include "test_support/test_support.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"
#include "websocket/testing/memory_connection.h"

namespace {

using namespace std::chrono;
using websocket::Conversation;

// One cloud session over an in-memory connection with its uploader.
class Session {
 public:
  // The conversation is a shared object, so it is reset and given its connection before the thread
  // that runs it starts.
  explicit Session(websocket::ConnectionPtr conn) {
    Conversation().Reset();
    Conversation().SetConn(std::move(conn));
    runner_ = std::jthread([this] {
      Conversation().Run();
      // As the session thread does: the conversation's end ends the session.
      token_.request_stop();
    });
    uploader_ = std::jthread([this] { activity::RunUploader(token_.get_token()); });
  }
  ~Session() { End(); }
  // May run twice, once from a test and again from the destructor; the joinable checks make the
  // second call harmless for the threads.
  void End() {
    (void)Conversation().Close();
    // The runner goes first: it requests stop once Run has returned, and that releases the
    // uploader from whatever wait it is in.
    if (runner_.joinable()) runner_.join();
    if (uploader_.joinable()) uploader_.join();
  }

 private:
  // Declared before the threads that use it, so it is destroyed after them.
  std::stop_source token_;
  std::jthread runner_;
  std::jthread uploader_;
};

// A connection whose writes hang until it is closed: the send worker is
// stuck on an earlier frame, so later envelopes stay queued.
class StuckConnection final : public websocket::ConnectionInterface {
 public:
  core::Result<websocket::Frame> ReadMessage() override { return inner_.ReadMessage(); }
  core::Status WriteMessage(int, std::string_view) override {
    std::unique_lock lock(mu_);
    // Set under the lock before blocking, so WaitWriting returning true means the send worker is
    // already inside this call.
    writing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_; });
    return core::Fail("write on a closed connection");
  }
  core::Status Close() override {
    {
      std::lock_guard lock(mu_);
      // Changed under the lock, so a writer about to wait cannot miss the notification and hang.
      closed_ = true;
    }
    cv_.notify_all();
    return inner_.Close();
  }
  bool WaitWriting(milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return writing_; });
  }

 private:
  websocket::MemoryConnection inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool closed_ = false;
};

// `i` goes into the user name, which lets a test recognise single events and their order in a
// batch.
db::ActivityCtx pipeEvent(int i) {
  db::ActivityCtx ctx;
  ctx.Level = 0;
  ctx.LogTime.Time = time_point_cast<nanoseconds>(system_clock::now());
  ctx.Actor = "signin";
  ctx.Event = "user_login_succeeded";
  ctx.DisplayArgs = std::vector<std::string>{"user" + std::to_string(i), "host1"};
  return ctx;
}

// The payload of one written "log" frame.
core::json::Json logBatch(const websocket::Frame& f) {
  auto j = core::json::Parse(f.data);
  EXPECT_TRUE(j);
  if (!j) return {};
  EXPECT_EQ((*j)["channel"], "log");
  return (*j)["data"];
}

// The next "log" batch written, and the ping written right after it; the
// peer's pong to that ping is played when `answer`, as the cloud's end
// would once it had read the batch.
std::optional<core::json::Json> takeBatch(websocket::MemoryConnection& conn, bool answer = true,
                                          milliseconds limit = seconds(10)) {
  auto f = conn.NextWritten(limit);
  if (!f) return std::nullopt;
  auto batch = logBatch(*f);
  auto ping = conn.NextWritten(seconds(5));
  EXPECT_TRUE(ping);
  if (!ping) return std::nullopt;
  EXPECT_EQ(ping->type, websocket::kPingMessage);
  if (answer) conn.DeliverPong(ping->data);
  return batch;
}

class UploaderTest : public activity_test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    utils::GlobalWatcher().Set(utils::WebsocketConnected);
    activity::SetUploadPause(pause_);
  }
  void insert(int n) {
    std::vector<db::ActivityCtx> ctxes;
    for (int i = 0; i < n; ++i) ctxes.push_back(pipeEvent(i));
    ASSERT_TRUE(db::ActivityDb().InsertActivityCache(ctxes));
  }
  // Deletion follows the write; give it a moment.
  size_t cachedAfterSettling(size_t expect) {
    (void)testsupport::Eventually([&] { return cached().size() == expect; });
    return cached().size();
  }

  // Replaces the default of 60 s, long enough to measure between batches and short enough for a
  // test.
  const milliseconds pause_{200};
};

TEST_F(UploaderTest, EventsLeftByAnEarlierRunLeaveWithoutANewOneInBatchesOfAHundred) {
  insert(251);  // left by an earlier run
  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session session(conn);

  std::vector<size_t> sizes;
  std::vector<steady_clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto batch = takeBatch(*conn);
    ASSERT_TRUE(batch) << "batch " << i;
    at.push_back(steady_clock::now());
    ASSERT_TRUE(batch->is_array());
    sizes.push_back(batch->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 51}));
  EXPECT_GE(at[1] - at[0], pause_ - milliseconds(20));
  EXPECT_GE(at[2] - at[1], pause_ - milliseconds(20));
  EXPECT_EQ(cachedAfterSettling(0), 0u);
  EXPECT_FALSE(conn->NextWritten(pause_ * 2));
}

TEST_F(UploaderTest, EventsNotWrittenWhenTheSessionEndsGoOutInTheNextSession) {
  insert(3);
  {
    auto stuck = std::make_shared<StuckConnection>();
    Session first(stuck);
    // Another module's envelope occupies the send worker.
    ASSERT_TRUE(Conversation().BufferResponse("systemStatus", core::json::Json::object()));
    ASSERT_TRUE(stuck->WaitWriting(seconds(5)));
    activity::AddAgentApproved();  // the uploader queues all four behind it
    std::this_thread::sleep_for(milliseconds(300));
    first.End();
  }
  EXPECT_EQ(cached().size(), 4u);

  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session second(conn);
  auto read = takeBatch(*conn);
  ASSERT_TRUE(read);
  const auto& batch = *read;
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0]["event"], "user0 has signed in to host1 successfully.");
  EXPECT_EQ(batch[0]["actor"], "signin");
  EXPECT_EQ(batch[3]["actor"], "system");
  EXPECT_EQ(cachedAfterSettling(0), 0u);
}

// A frame written to the socket may never reach the cloud: only the pong to
// the ping written after it lets the batch go. A batch whose connection ends
// first goes out again on the next one, the one duplicate a dead link can make.
TEST_F(UploaderTest, ABatchLeavesTheCacheOnlyOnceThePongAfterItArrives) {
  struct Case {
    const char* name;
    std::function<void(websocket::MemoryConnection&, const std::string& ping)> peer;
  };
  const Case cases[] = {
      {"connection ends before any pong", [](websocket::MemoryConnection&, const std::string&) {}},
      {"only a keep-alive pong", [](websocket::MemoryConnection& c, const std::string&) { c.DeliverPong(""); }},
      {"a pong to an earlier ping", [](websocket::MemoryConnection& c, const std::string& ping) {
         c.DeliverPong(ping.substr(0, ping.find('-') + 1) + "0");
       }},
      {"a pong that is not a ping's", [](websocket::MemoryConnection& c, const std::string& ping) {
         c.DeliverPong(ping + "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert(4);  // the session sends them at once
    {
      auto conn = std::make_shared<websocket::MemoryConnection>();
      Session first(conn);
      auto f = conn->NextWritten(seconds(10));
      ASSERT_TRUE(f);
      ASSERT_EQ(logBatch(*f).size(), 4u);
      auto ping = conn->NextWritten(seconds(5));
      ASSERT_TRUE(ping);
      ASSERT_EQ(ping->type, websocket::kPingMessage);
      c.peer(*conn, ping->data);
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_EQ(cached().size(), 4u) << "deleted before the cloud read it";
      first.End();
    }
    EXPECT_EQ(cached().size(), 4u);

    // The next session sends the same batch again and, answered, lets it go.
    auto conn = std::make_shared<websocket::MemoryConnection>();
    Session second(conn);
    auto again = takeBatch(*conn);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 4u);
    EXPECT_EQ(cachedAfterSettling(0), 0u);
    second.End();
  }
}

TEST_F(UploaderTest, FailedWriteKeepsTheBatch) {
  auto conn = std::make_shared<websocket::MemoryConnection>();
  conn->FailWrites(core::Error("broken pipe"));
  {
    // The inner block matters: leaving it joins the uploader, so the count below is taken after
    // its last access to the cache.
    Session session(conn);
    activity::AddAgentApproved();
    // The failed write of the batch is what ends the conversation.
    ASSERT_TRUE(conn->WaitClosed(seconds(10)));
  }
  EXPECT_EQ(cached().size(), 1u);
}

TEST_F(UploaderTest, UnconvertibleEventsAreDroppedWithTheirBatch) {
  db::ActivityCtx bogus = pipeEvent(0);
  bogus.Event = "no_such_event";
  db::ActivityCtx odd = pipeEvent(1);
  odd.Level = 7;
  ASSERT_TRUE(db::ActivityDb().InsertActivityCache(std::vector<db::ActivityCtx>{bogus, odd}));

  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session session(conn);
  auto read = takeBatch(*conn);
  ASSERT_TRUE(read);
  const auto& batch = *read;
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["level"], "");
  EXPECT_EQ(batch[0]["event"], "user1 has signed in to host1 successfully.");
  EXPECT_EQ(cachedAfterSettling(0), 0u);
}

TEST_F(UploaderTest, ABatchWithNothingConvertibleIsAnEmptyArray) {
  db::ActivityCtx bogus = pipeEvent(0);
  bogus.Event = "no_such_event";
  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session session(conn);
  ASSERT_TRUE(activity::AddToCache(bogus));
  auto read = takeBatch(*conn);
  ASSERT_TRUE(read);
  const auto& batch = *read;
  EXPECT_TRUE(batch.is_array());
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(cachedAfterSettling(0), 0u);
}

TEST_F(UploaderTest, NothingLeavesWithoutAnEstablishedSession) {
  // Undoes what SetUp did, and before the session starts, so the uploader stops at its first wait.
  utils::GlobalWatcher().Unset(utils::WebsocketConnected);
  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session session(conn);
  activity::AddAgentApproved();
  EXPECT_FALSE(conn->NextWritten(milliseconds(400)));
  // The event raised the cache flag while the uploader was waiting for the connection, so this
  // alone is enough to send it.
  utils::GlobalWatcher().Set(utils::WebsocketConnected);
  EXPECT_TRUE(conn->NextWritten(seconds(5)));
}

}  // namespace
