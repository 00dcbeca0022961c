/*
 * Calls the handlers directly, without a socket, and compares the JSON they answer and the state
 * they leave. Call pairs Handle with AfterHandle as a connection would; the overlap test calls the
 * two separately to hold several requests open at once. The fixtures keep databases in a temporary
 * folder, while the master key and the flags are process-wide and set by the tests that need them.
 * The SetConnected tests run a second thread that plays the session or the stopping service, since
 * Handle blocks there.
 */
#include "ipc/handler/handler.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include <thread>

#include "crypto/crypto.h"
#include "db/db.h"
#include "logger/logger.h"
#include "test_support/test_support.h"
#include "utils/flag_watcher.h"

namespace ipc::handler {
namespace {

namespace fs = std::filesystem;

// What the answers of the handlers say.
struct Got {
  bool success;
  Json data;
};
// Runs one request to its end. AfterHandle follows failures too, because the key handler counts a
// reference even for a request it cannot parse.
Got Call(IHandler& h, std::string_view raw) {
  Response r = h.Handle(raw);
  // Copied before AfterHandle, which overwrites the key inside r.Data; g keeps the answer as it
  // stood before the wipe.
  Got g{r.Success, r.Data};
  h.AfterHandle(r);
  return g;
}
// The data of an error answer. Code 1 is what the handlers give for E_INTERNAL, code 2 for
// E_INVALID_REQUEST.
Json Error(int code, const char* reason) { return Json{{"code", code}, {"reason", reason}}; }

class HandlerTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override { CaptureLog(); }
};

TEST_F(HandlerTest, CheckLoginDecodesItsInputAndMarksTheReport) {
  CheckLoginHandler h;
  // A wrong type, a missing body and a negative id all fail in the decoder, so they share one
  // answer.
  const struct {
    const char* raw;
    bool success;
    Json data;
  } rows[] = {
      {R"({"process_id":4242})", true, Json::object()},
      {"null", true, Json::object()},  // every field empty: process id 0
      {R"({"process_id":"12"})", false, Error(2, "request error")},
      {"", false, Error(2, "request error")},  // "data" missing
      {R"({"process_id":-1})", false, Error(2, "request error")},
  };
  for (const auto& r : rows) {
    Got g = Call(h, r.raw);
    EXPECT_EQ(g.success, r.success) << r.raw;
    EXPECT_EQ(g.data, r.data) << r.raw;
  }
  EXPECT_NE(LogText().find("ProcessId=4242"), std::string::npos);
  EXPECT_NE(LogText().find("ProcessId=0"), std::string::npos);
}

TEST_F(HandlerTest, ReadinessAnswersFollowTheMasterKeyAndTheSession) {
  CheckMasterKeyHandler mk;
  CheckWebsocketConnectedHandler ws;
  const Json notReady = {{"ready", false}}, ready = {{"ready", true}};
  // Nothing is set yet, so both answer false, and still with a success. "[1]" would not decode as
  // a request object, but these handlers never parse their input.
  EXPECT_EQ(Call(mk, "").data, notReady);
  EXPECT_EQ(Call(ws, "[1]").data, notReady);
  core::Bytes master(32, 0x11);
  ASSERT_TRUE(crypto::MasterProtector().Set(master));
  utils::GlobalWatcher().Set(utils::WebsocketConnected);
  Got g = Call(mk, "");
  EXPECT_TRUE(g.success);
  EXPECT_EQ(g.data, ready);
  EXPECT_EQ(Call(ws, "").data, ready);
}

TEST_F(HandlerTest, AddActivityStoresTheEventAtItsInstant) {
  ASSERT_TRUE(db::ActivityDb().InitWithPath((root_ / "activity.db").string()));
  AddActivityHandler h;
  Got bad = Call(h, R"({"level":"high"})");
  EXPECT_FALSE(bad.success);
  // Input that does not decode is answered with an empty object, unlike a value out of range,
  // which gets code 2.
  EXPECT_EQ(bad.data, Json::object());
  Got ok = Call(h, R"({"level":1,"log_time":0,"actor":"alice","event":"user_login","display_args":["alice","tty1"]})");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.data, Json::object());
  auto rows = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const db::ActivityCtx& a = rows->front();
  EXPECT_EQ(a.Level, 1);
  EXPECT_EQ(a.LogTime.Time.time_since_epoch().count(), 0);
  EXPECT_EQ(a.Actor, "alice");
  EXPECT_EQ(a.Event, "user_login");
  EXPECT_EQ(a.DisplayArgs, (std::vector<std::string>{"alice", "tty1"}));
}

// Values the cache's text or the upload would turn into something else
// (-1, year 1816, an empty level) are refused; the edges just inside stay.
TEST_F(HandlerTest, AddActivityRefusesValuesTheUploadCannotCarry) {
  ASSERT_TRUE(db::ActivityDb().InitWithPath((root_ / "activity.db").string()));
  AddActivityHandler h;
  // The limits come from nanoseconds in an int64: 9214646399999 ms is about 9.2146e18 ns, below
  // the maximum of about 9.2234e18, while 253402300800000 ms would need 2.5e20. The level is
  // compared before Handle narrows it to int, so 2147483648 is refused and not wrapped.
  const struct {
    const char* name;
    int64_t level;
    int64_t logTime;
    bool stored;
  } rows[] = {
      {"largest time", 0, INT64_MAX, false},
      {"year 10000", 0, 253402300800000, false},
      {"last millisecond of 2261", 0, 9214646399999, true},
      {"2262", 0, 9214646400000, false},
      {"first millisecond of 1678", 2, -9214560000000, true},
      {"1677", 0, -9214560000001, false},
      {"year 1", 2, -62135596800000, false},
      {"level 2^31", 2147483648, 0, false},
      {"level 3", 3, 0, false},
      {"level -1", -1, 0, false},
  };
  size_t stored = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Json req{{"level", r.level}, {"log_time", r.logTime}, {"actor", "a"}, {"event", "user_login"}};
    Got g = Call(h, req.dump());
    EXPECT_EQ(g.success, r.stored);
    if (!r.stored) {
      EXPECT_EQ(g.data, Error(2, "request error"));
    }
    // The expected size grows with accepted rows alone and ends at 2, so a refused row that still
    // reached the cache would show at once.
    stored += r.stored ? 1 : 0;
    auto cached = db::ActivityDb().ListActivityCache(100);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), stored);
  }
}

// Adds a random key sealed under master_ to the database. SetUp leaves the master key unloaded, so
// that a test can also see the failure without it; the others call LoadMaster first.
class RandomKeyTest : public HandlerTest {
 protected:
  const core::Bytes master_ = core::Bytes(32, 0x11);
  const core::Bytes random_ = core::Bytes(32, 0x22);

  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_TRUE(db::RandomDb().InitWithPath((root_ / "random.db").string()));
    // Sealed with the bytes LoadMaster installs; with another master key the handler could not
    // open it.
    auto sealed = crypto::Encrypt(random_, master_).value();
    // The row is written through a connection of its own, straight into the table that
    // InitWithPath has just prepared.
    SQLite::Database h((root_ / "random.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement ins(h, "INSERT INTO random (userid, value, type, algo) VALUES ('d', ?, 1, 'x')");
    ins.bind(1, sealed.data(), static_cast<int>(sealed.size()));
    ins.exec();
  }
  void LoadMaster() {
    core::Bytes m = master_;
    ASSERT_TRUE(crypto::MasterProtector().Set(m));
  }
  Json KeyAnswer() { return Json{{"key", core::Base64Encode(random_)}}; }

  GetRandomKeyHandler h_;
};

TEST_F(RandomKeyTest, EveryUserGetsTheDeviceKeyAndNoneStaysInMemory) {
  LoadMaster();
  // "null" decodes to a request without a user name and gets the same key, as the name plays no
  // part in the choice.
  for (const char* raw : {R"({"username":"alice"})", R"({"username":"bob"})", "null"}) {
    Got g = Call(h_, raw);
    EXPECT_TRUE(g.success) << raw;
    EXPECT_EQ(g.data, KeyAnswer()) << raw;
    EXPECT_EQ(h_.RefCountForTest(), 0u);
    EXPECT_FALSE(h_.HoldsKeyForTest());
  }
  // The calls do not overlap: each one drops the count to 0 and wipes the key, so the next must
  // decrypt again, three times in all.
  EXPECT_EQ(h_.DecryptionsForTest(), 3);
  EXPECT_EQ(LogText().find(core::Base64Encode(random_)), std::string::npos);
}

TEST_F(RandomKeyTest, OverlappingRequestsShareOneDecryption) {
  LoadMaster();
  // Two Handle calls with no AfterHandle between them stand for two connections in flight: the
  // count goes 1, 2 and the second finds the key already decrypted.
  Response a = h_.Handle(R"({"username":"alice"})");
  Response b = h_.Handle(R"({"username":"bob"})");
  EXPECT_EQ(h_.RefCountForTest(), 2u);
  EXPECT_EQ(a.Data, KeyAnswer());
  EXPECT_EQ(b.Data, KeyAnswer());
  h_.AfterHandle(a);
  // One reference is left, so the key must stay for b.
  EXPECT_TRUE(h_.HoldsKeyForTest());
  h_.AfterHandle(b);
  EXPECT_FALSE(h_.HoldsKeyForTest());
  EXPECT_EQ(h_.RefCountForTest(), 0u);
  EXPECT_EQ(h_.DecryptionsForTest(), 1);
  // The answers' copies are wiped once written.
  EXPECT_NE(a.Data["key"].get<std::string>(), KeyAnswer()["key"].get<std::string>());
}

TEST_F(RandomKeyTest, FailuresAnswerWithTheirCodesAndKeepNothing) {
  for (const char* raw : {"[]", "", R"({"username":5})"}) {
    Got g = Call(h_, raw);
    EXPECT_FALSE(g.success);
    EXPECT_EQ(g.data, Error(2, "request error")) << raw;
    EXPECT_EQ(h_.RefCountForTest(), 0u);  // no wrap-around below zero
  }
  // The row exists but no master key is loaded, so decryption fails; the answer names the database
  // all the same, as the handler has one message for both steps.
  Got noMaster = Call(h_, R"({"username":"alice"})");
  EXPECT_FALSE(noMaster.success);
  EXPECT_EQ(noMaster.data, Error(1, "db access error"));
  EXPECT_FALSE(h_.HoldsKeyForTest());
  EXPECT_EQ(h_.RefCountForTest(), 0u);
}

TEST_F(HandlerTest, SetConnectedWaitsForTheSessionToFollow) {
  auto& flags = utils::GlobalWatcher();
  std::stop_source stop;
  SetConnectedHandler h(stop.get_token());
  // Refused by the decoder before any flag is touched, so this call does not wait.
  EXPECT_EQ(Call(h, R"({"connected":"no"})").data, Error(2, "request error"));

  // "false": only once the session has gone, with DisconnectedMock set.
  flags.Set(utils::WebsocketConnected);
  // Plays the session: it drops WebsocketConnected once the handler has raised DisconnectedMock.
  // The 5 second limit keeps a broken handler from blocking this thread forever.
  std::jthread session([&] {
    flags.Wait(utils::DisconnectedMock, true, {}, std::chrono::seconds(5));
    flags.Unset(utils::WebsocketConnected);
  });
  Got off = Call(h, R"({"connected":false})");
  EXPECT_TRUE(off.success);
  EXPECT_FALSE(flags.Get(utils::WebsocketConnected));
  EXPECT_TRUE(flags.Get(utils::DisconnectedMock));
  session.join();

  // "true": clears DisconnectedMock and answers once a session is up again.
  std::jthread reconnect([&] {
    // DisconnectedMock is still set from the first half, so this waits until the handler clears it
    // and then brings the session up.
    flags.Wait(utils::DisconnectedMock, false, {}, std::chrono::seconds(5));
    flags.Set(utils::WebsocketConnected);
  });
  Got on = Call(h, R"({"connected":true})");
  EXPECT_TRUE(on.success);
  EXPECT_FALSE(flags.Get(utils::DisconnectedMock));
}

TEST_F(HandlerTest, SetConnectedWaitEndsWhenTheServiceStops) {
  std::stop_source stop;
  SetConnectedHandler h(stop.get_token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  Got g = Call(h, R"({"connected":true})");  // no session will come
  // The stop comes after 150 ms; 2 seconds leaves room for a slow machine and still shows that the
  // token ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(g.success);
  EXPECT_EQ(g.data, Error(1, "service stopping"));
}

}  // namespace
}  // namespace ipc::handler
