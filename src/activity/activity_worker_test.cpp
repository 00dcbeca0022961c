/*
 * Runs the uploader against the real conversation object over in-memory connections and checks
 * which batches are written and which events stay in the cache. A Session ties the conversation's
 * thread and the uploader's thread together through one stop source, so the end of the
 * conversation also ends the uploader. Events written straight to the cache do not wake the
 * uploader; those added through activity::AddToCache or an Add function do. The tests use this
 * difference to choose when an upload starts.
 */
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity.h"
#include "activity/activity_test_support.h"
#include "core/json.h"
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

class UploaderTest : public activity_test::CacheFixture {
 protected:
  void SetUp() override {
    // Opens the cache first; the connected flag set next is what the uploader waits for before it
    // looks at the cache.
    CacheFixture::SetUp();
    utils::GlobalWatcher().Set(utils::WebsocketConnected);
    activity::SetUploadPause(pause_);
  }
  // Bypasses AddToCache, so the rows are stored without raising the flag that wakes the uploader.
  void insert(int n) {
    std::vector<db::ActivityCtx> ctxes;
    for (int i = 0; i < n; ++i) ctxes.push_back(pipeEvent(i));
    ASSERT_TRUE(db::ActivityDb().InsertActivityCache(ctxes));
  }
  // Deletion follows the write; give it a moment.
  size_t cachedAfterSettling(size_t expect) {
    const auto deadline = steady_clock::now() + seconds(5);
    size_t n = cached().size();
    while (n != expect && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      n = cached().size();
    }
    // On a timeout this is the last count seen, so the caller's comparison fails with the real
    // number.
    return n;
  }

  // Replaces the default of 60 s, long enough to measure between batches and short enough for a
  // test.
  const milliseconds pause_{200};
};

TEST_F(UploaderTest, CachedEventsWaitForANewOneThenLeaveInBatchesOfAHundred) {
  insert(250);  // left by an earlier run
  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session session(conn);

  // Nothing may leave yet: the 250 rows did not raise the flag.
  EXPECT_FALSE(conn->NextWritten(milliseconds(500)));
  activity::AddAgentApproved();

  std::vector<size_t> sizes;
  std::vector<steady_clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto f = conn->NextWritten(seconds(10));
    ASSERT_TRUE(f) << "batch " << i;
    at.push_back(steady_clock::now());
    auto batch = logBatch(*f);
    ASSERT_TRUE(batch.is_array());
    sizes.push_back(batch.size());
  }
  // 250 old events and the new one make 251, which leave as 100, 100 and 51.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 51}));
  // The times are taken on the receiving side, so 20 ms of slack allows for a late wake-up of this
  // thread.
  EXPECT_GE(at[1] - at[0], pause_ - milliseconds(20));
  EXPECT_GE(at[2] - at[1], pause_ - milliseconds(20));
  EXPECT_EQ(cachedAfterSettling(0), 0u);
  // Two pauses cover the uploader's next round, which finds the cache empty, lowers the flag and
  // must not send an empty frame.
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
    // Gives the uploader time to list the cache and queue its batch behind the blocked frame
    // before the session ends.
    std::this_thread::sleep_for(milliseconds(300));
    first.End();
  }
  EXPECT_EQ(cached().size(), 4u);

  auto conn = std::make_shared<websocket::MemoryConnection>();
  // No new event is needed to start this upload: the first session's listing was not empty, so
  // Fetch left the flag up.
  Session second(conn);
  auto f = conn->NextWritten(seconds(10));
  ASSERT_TRUE(f);
  auto batch = logBatch(*f);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0]["event"], "user0 has signed in to host1 successfully.");
  EXPECT_EQ(batch[0]["actor"], "signin");
  // The three inserted events come first and the approval last, with the actor that addEvent sets.
  EXPECT_EQ(batch[3]["actor"], "system");
  EXPECT_EQ(cachedAfterSettling(0), 0u);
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

// The unknown event is logged and left out of the frame, but its ID is deleted with the others;
// kept, it would be listed again in each round.
TEST_F(UploaderTest, UnconvertibleEventsAreDroppedWithTheirBatch) {
  db::ActivityCtx bogus = pipeEvent(0);
  bogus.Event = "no_such_event";
  db::ActivityCtx odd = pipeEvent(1);
  odd.Level = 7;
  ASSERT_TRUE(db::ActivityDb().InsertActivityCache(std::vector<db::ActivityCtx>{bogus}));

  auto conn = std::make_shared<websocket::MemoryConnection>();
  Session session(conn);
  // Stores the second event and only then wakes the uploader, so both rows fall into one batch.
  activity::AddToCache(odd);
  auto f = conn->NextWritten(seconds(10));
  ASSERT_TRUE(f);
  auto batch = logBatch(*f);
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
  activity::AddToCache(bogus);
  auto f = conn->NextWritten(seconds(10));
  ASSERT_TRUE(f);
  auto batch = logBatch(*f);
  // Even with its only event left out, the batch is sent as [] and not null, and the row is
  // deleted after the write.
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
