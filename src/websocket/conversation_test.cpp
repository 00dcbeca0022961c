#include "websocket/conversation.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "protocol/protocol.h"
#include "test_support/test_support.h"
#include "websocket/conversation_internal.h"
#include "websocket/testing/memory_connection.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Either field stays empty when the line has no such key.
struct LogEntry {
  std::string level;
  std::string msg;
};

// Reads one key=value value of a log line starting at `i`.
std::string ReadValue(const std::string& line, size_t& i) {
  // `i` must stand just past the '='. On return it is past the closing quote, or at the space or
  // carriage return that ended a bare value.
  std::string v;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      // An escaped quote must not end the value: "a\"b" in the file reads as a"b. The letters n, r
      // and t become control characters, and another escaped character stands for itself.
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        v.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      } else {
        v.push_back(line[i]);
      }
    }
    ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\r') v.push_back(line[i++]);
  }
  return v;
}

// Records the data it is given (compact) and optionally waits at a gate first.
class RecordingHandler : public MessageHandlerInterface {
 public:
  // Blocks the engine's handle worker for as long as the gate is closed; the wait gives up the
  // mutex, so SetOpen can still get in.
  void Handle(const core::json::Json& data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    // Stored as text because `data` is only borrowed for the length of the call.
    got_.emplace_back(data.dump());
    // Next and a handler at the gate wait on the same condition variable, so waking a single
    // waiter could pick the wrong one.
    cv_.notify_all();
  }
  // Takes the oldest record, so successive calls see messages in the order handled. A limit of 0ms
  // only looks at what is already there.
  core::Result<std::string> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !got_.empty(); }))
      return core::Fail("handler not called");
    std::string d = std::move(got_.front());
    got_.pop_front();
    return d;
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  // Guards got_ and open_, which the test thread and the handle worker share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
  bool open_ = true;
};

class ConversationTest : public ::testing::Test {
 protected:
  // Also called from a test body to begin a fresh round. The engine refuses to queue anything
  // before its first Reset, so a test can use it as soon as this returns.
  void SetUp() override {
    testsupport::ResetProcessState();
    std::filesystem::remove(dir_ / "service.log");  // cases that set up again start afresh
    logger::ResetLogPathAndLogLevel((dir_ / "service.log").string(),
                                    (dir_ / "component.debug").string());
    conv_.Reset();
    conv_.SetConn(conn_);
  }
  // Closing the connection ends a pending read, which lets Run return; without it the join would
  // hang. It also works when no run was started, and may be called twice.
  void TearDown() override {
    conn_->Close();
    if (runner_.joinable()) runner_.join();
    testsupport::ResetProcessState();
  }

  // ended_ can be fulfilled only once, so a second run within one test needs a new promise and
  // future first.
  void StartRun() {
    runner_ = std::jthread([this] {
      conv_.Run();
      ended_.set_value();
    });
  }
  // Waiting does not use up the future, so this can be asked repeatedly; 0ms is a plain poll.
  bool RunEnded(std::chrono::milliseconds limit = 5s) {
    return endedFuture_.wait_for(limit) == std::future_status::ready;
  }
  // Replaces the engine's whole table with one that knows just this channel.
  RoutePtr Route(std::string channel, HandlerPtr h) {
    auto r = NewMessageRoute();
    r->AddRoute(std::move(channel), std::move(h));
    conv_.SetRouteMap(r);
    return r;
  }

  // Reads the file from the start on each call, so the result covers what had been logged by then.
  // A line without a level or message still gives an entry.
  std::vector<LogEntry> Logs() const {
    std::vector<LogEntry> out;
    std::ifstream in(dir_ / "service.log");
    std::string line;
    while (std::getline(in, line)) {
      LogEntry e;
      if (auto p = line.find(" level="); p != std::string::npos) {
        // Skips the 7 characters of " level=", leaving p on the value's first character. The
        // search for " msg=" starts again from the front, so the order of the keys does not
        // matter.
        p += 7;
        e.level = ReadValue(line, p);
      }
      if (auto p = line.find(" msg="); p != std::string::npos) {
        p += 5;
        e.msg = ReadValue(line, p);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  // Messages logged at `level`.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (auto& e : Logs())
      if (e.level == level) out.push_back(e.msg);
    return out;
  }

  testsupport::TempDir dir_{"conversation-test"};
  ConversationEngine conv_;
  std::shared_ptr<MemoryConnection> conn_ = std::make_shared<MemoryConnection>();
  std::promise<void> ended_;
  // Must be declared after ended_, which it is initialised from.
  std::future<void> endedFuture_ = ended_.get_future();
  // Declared last so that it is destroyed, and thereby joined, first: its thread uses the engine,
  // the connection and the promise above.
  std::jthread runner_;
};

// The frames are delivered one per round, each to a freshly set up fixture, because each of them
// ends its conversation.
TEST_F(ConversationTest, BadFramesEndTheConversationAndEveryWorkerSaysDone) {
  struct Case {
    const char* name;
    Frame frame;
    const char* warning;  // prefix of the warning logged
  };
  const Case cases[] = {
      {"binary frame", {kBinaryMessage, R"({"channel":"user","data":{}})"},
       "Fail to get text message"},
      {"not JSON", {kTextMessage, "{\"channel\":"}, "Fail to load message json: "},
      {"channel of the wrong type", {kTextMessage, R"({"channel":5,"data":{}})"},
       "Fail to load message json: json: cannot unmarshal number into field channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old thread must be joined before its promise and connection are replaced. In the first
    // round this undoes the set-up the framework has already done.
    TearDown();
    ended_ = {};
    endedFuture_ = ended_.get_future();
    conn_ = std::make_shared<MemoryConnection>();
    SetUp();
    auto h = std::make_shared<RecordingHandler>();
    Route("user", h);
    StartRun();
    ASSERT_TRUE(conn_->Deliver(c.frame));
    ASSERT_TRUE(RunEnded());
    EXPECT_TRUE(conn_->IsClosed());
    // The run is over, so nothing can arrive later and no waiting is needed.
    EXPECT_FALSE(h->Next(0ms)) << "the frame must not reach a handler";
    auto warnings = Messages("warning");
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(c.warning));
    // The failing worker closed the link, which may also end a pending read.
    for (size_t i = 1; i < warnings.size(); ++i)
      EXPECT_EQ(warnings[i], "use of closed network connection");
    auto infos = Messages("info");
    for (const char* done :
         {"readConn thread done", "handle message thread done", "send response thread done"})
      EXPECT_EQ(std::count(infos.begin(), infos.end(), done), 1) << done;
  }
}

TEST_F(ConversationTest, CloseFromAnotherThreadEndsAPendingRead) {
  StartRun();
  // With no frame delivered, still running after 50ms means that the reader is waiting.
  ASSERT_FALSE(RunEnded(50ms));
  ASSERT_TRUE(conv_.Close());
  ASSERT_TRUE(RunEnded());
  EXPECT_THAT(Messages("warning"), ::testing::ElementsAre("use of closed network connection"));
  EXPECT_THAT(Messages("info"), ::testing::Contains("readConn thread done"));
}

TEST_F(ConversationTest, UnknownChannelIsLoggedAndTheNextEnvelopeStillHandled) {
  auto h = std::make_shared<RecordingHandler>();
  Route("deviceStatus", h);
  StartRun();
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"surprise","data":{"a":1}})"));
  // The keys differ from "channel" and "data" in letter case and must still be recognised.
  ASSERT_TRUE(conn_->DeliverText(R"({"Channel":"deviceStatus","DATA":{"status":"staged"}})"));
  auto got = h->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"status":"staged"})");
  // Next can return while the handler is still finishing, so the "done" line is certain to be in
  // the log only once the run has ended.
  conv_.Close();
  ASSERT_TRUE(RunEnded());

  EXPECT_THAT(Messages("warning"), ::testing::Contains("Unknown message 'surprise'"));
  EXPECT_THAT(Messages("info"),
              ::testing::IsSupersetOf({R"(<<< [surprise] {"a":1})",
                                       R"(<<< [deviceStatus] {"status":"staged"})",
                                       "Handle message 'deviceStatus' start",
                                       "Handle message 'deviceStatus' done"}));
}

TEST_F(ConversationTest, HandlerGetsTheDecodedDataOrNothing) {
  auto h = std::make_shared<RecordingHandler>();
  Route("deviceStatus", h);
  StartRun();
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceStatus","data": { "status" : "a\u0062" } })"));
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceStatus"})"));
  auto got = h->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"status":"ab"})");
  got = h->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, core::json::Json(core::json::Json::value_t::discarded).dump());
  conv_.Close();
  ASSERT_TRUE(RunEnded());
  // The data as received, through logger::Outside (its backslash as \x5c).
  EXPECT_THAT(Messages("info"), ::testing::IsSupersetOf({R"(<<< [deviceStatus] { "status" : "a\x5cu0062" })",
                                                         "<<< [deviceStatus] "}));
}

// Used below to append 20000 times ",{}" to a first "{}": 20001 empty records in 60002 characters.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Unlike text that is not JSON or a channel of the wrong type, a message refused for its depth, a
// number's range or its decoded size leaves the conversation running.
TEST_F(ConversationTest, RefusedJsonFailsThatMessageOnly) {
  auto h = std::make_shared<RecordingHandler>();
  Route("deviceStatus", h);
  StartRun();
  // The brackets balance, so the text is well formed and only its nesting can be the reason for
  // refusal.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  struct Case {
    std::string frame;
    const char* warning;
  };
  // 1e400 is correct JSON but lies beyond the largest double, about 1.8e308.
  const Case cases[] = {
      {R"({"channel":"deviceStatus","data":)" + deep + "}",
       "Fail to load message json: json: exceeded max depth"},
      {R"({"channel":"deviceStatus","data":{"n":1e400}})",
       "Fail to load message json: json: number out of range"},
      // Empty records cost tens of times their text once decoded.
      {R"({"channel":"user","data":{"users":[{})" + repeat(",{}", 20000) + "]}}",
       "Fail to load message json: json: decoded size over the budget for the text's length"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->DeliverText(c.frame));
    // A good message follows each refused one. It must be the first thing the handler records,
    // which shows both that the bad one was dropped and that the session went on.
    ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceStatus","data":{"status":"staged"}})"));
    auto got = h->Next();
    ASSERT_TRUE(got) << "the session must go on after: " << c.warning;
    EXPECT_EQ(*got, R"({"status":"staged"})");
    EXPECT_FALSE(RunEnded(0ms));
    EXPECT_THAT(Messages("warning"), ::testing::Contains(c.warning));
  }
  conv_.Close();
  ASSERT_TRUE(RunEnded());
}

TEST_F(ConversationTest, NoRouteTableMeansEveryChannelIsUnknown) {
  StartRun();
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"user","data":{}})"));
  // The second frame is read only after the first was handled.
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceStatus","data":{}})"));
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"user","data":{}})"));
  conv_.Close();
  ASSERT_TRUE(RunEnded());
  auto warnings = Messages("warning");
  EXPECT_THAT(warnings, ::testing::Contains("Unknown message 'deviceStatus'"));
  // A channel the peer repeats is written once per interval.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Unknown message 'user'"), 1);
}

// Channel names, data and parser errors are the peer's bytes: they reach a
// line only through logger::Outside, and the file holds no raw control byte.
TEST_F(ConversationTest, PeerBytesReachTheLogEscaped) {
  StartRun();
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"\u001b[2J\u0000<0>x","data":{}})"));
  ASSERT_TRUE(conn_->DeliverText("{\"channel\":\"c1\xc2\x9b\",\"data\":{\"a\":\"\xc2\x9b\\r\\n\"}}"));
  ASSERT_TRUE(conn_->DeliverText("\x1b[31m\xff\xfe not json \r\n\x01"));
  ASSERT_TRUE(RunEnded());
  EXPECT_THAT(Messages("warning"), ::testing::IsSupersetOf({R"(Unknown message '\x1b[2J\x00<0>x')",
                                                            R"(Unknown message 'c1\xc2\x9b')"}));
  EXPECT_THAT(Messages("info"), ::testing::Contains(R"(<<< [c1\xc2\x9b] {"a":"\xc2\x9b\x5cr\x5cn"})"));
  const std::string raw = testsupport::Slurp(dir_ / "service.log");
  EXPECT_THAT(raw, HasSubstr("Fail to load message json"));
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const bool lineEnd = (c == '\r' && raw.compare(i, 2, "\r\n") == 0) || (c == '\n' && i > 0 && raw[i - 1] == '\r');
    ASSERT_TRUE(lineEnd || (c >= 0x20 && c != 0x7f && c < 0x80)) << "byte " << int(c) << " at " << i;
  }
}

TEST_F(ConversationTest, UserAnswerIsLoggedMaskedWhileTheHandlerGetsItUnchanged) {
  auto h = std::make_shared<RecordingHandler>();
  Route("user", h);
  StartRun();
  // Each secret value contains the word "secret", so one search of the log finds a leak of any of
  // them. The second user has only a salt, which checks that absent secrets are masked as well and
  // the log does not tell which were set.
  const std::string data =
      R"({ "users": [ {"id":"u1","Username":"ann","hashType":"ht-secret","hashMeta":"hm-secret",)"
      R"("srpVerifier":"sv-secret","srpSalt":"ss-secret","totpKey":"tk-secret","uid":1001},)"
      R"({"id":"u2","srpSalt":"ss2-secret"} ], "idType": "ID" })";
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"user","data":)" + data + "}"));
  auto got = h->Next();
  ASSERT_TRUE(got);
  // Compared in compact form, because the handler records a dump and not the received text.
  EXPECT_EQ(*got, core::json::Json::parse(data).dump());

  // No handler is registered for this channel; the envelope is logged all the same, with its data
  // left out.
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceMetaKey","data":{"key":"mk-secret"}})"));
  conv_.Close();
  ASSERT_TRUE(RunEnded());

  // The logged form is built from decoded records and not from the received text: "Username"
  // becomes "username", and fields that were absent appear as "", 0 or null.
  const std::string masked =
      R"(<<< [user] {"notFound":null,"forbidden":null,"users":[)"
      R"({"id":"u1","username":"ann","displayName":"","hashType":"******","hashMeta":"******",)"
      R"("srpVerifier":"******","srpSalt":"******","userStatus":"","uid":1001,"gid":0,)"
      R"("totpKey":"******","privilege":"","version":0},)"
      R"({"id":"u2","username":"","displayName":"","hashType":"******","hashMeta":"******",)"
      R"("srpVerifier":"******","srpSalt":"******","userStatus":"","uid":0,"gid":0,)"
      R"("totpKey":"******","privilege":"","version":0}],"idType":"ID"})";
  EXPECT_THAT(Messages("info"), ::testing::Contains(masked));
  EXPECT_THAT(Messages("info"), ::testing::Contains("<<< [deviceMetaKey] "));
  // Searches the raw file and not just the parsed messages, so a secret in another field or level
  // would be found too.
  std::ifstream in(dir_ / "service.log");
  std::stringstream whole;
  whole << in.rdbuf();
  EXPECT_THAT(whole.str(), ::testing::Not(HasSubstr("secret")));
}

// The envelope of `data` on `channel` as the read worker decodes it.
detail::Envelope envelope(const std::string& channel, const std::string& data) {
  // Both arguments are pasted in unescaped, so `data` must be valid JSON and `channel` must need
  // no escaping.
  auto env = detail::decodeEnvelope(R"({"channel":")" + channel + R"(","data":)" + data + "}");
  EXPECT_TRUE(env);
  // A failed decode marks the test as failed and yields an empty envelope, so the error is never
  // dereferenced.
  return env ? std::move(*env) : detail::Envelope{};
}

TEST(FilterOutSensitiveTest, RendersEachChannelAsLogged) {
  const std::string user =
      R"({"users":[{"id":"u1","hashType":"a","hashMeta":"b","srpVerifier":"c","srpSalt":"d",)"
      R"("totpKey":"e"}]})";
  struct Case {
    const char* name;
    std::string channel, data;
    bool logSensitive;
    std::string want;
  };
  // User data and upgrade offers that do not fit their types are left out entirely, since their
  // secrets could not be located for masking. In an upgrade address the part after '?' is
  // replaced, so a.deb?sig=tok becomes a.deb?****** in the log.
  const Case cases[] = {
      {"user with sensitive logging on", "user", user, true,
       R"([user] {"notFound":null,"forbidden":null,"users":[{"id":"u1","username":"",)"
       R"("displayName":"","hashType":"a","hashMeta":"b","srpVerifier":"c","srpSalt":"d",)"
       R"("userStatus":"","uid":0,"gid":0,"totpKey":"e","privilege":"","version":0}],"idType":""})"},
      {"user that does not decode", "user", R"({"users":[{"uid":"x","srpSalt":"d"}]})", false, "[user] "},
      {"master key", "deviceMetaKey", R"({"key":"k"})", false, "[deviceMetaKey] "},
      {"master key with sensitive logging on", "deviceMetaKey", R"({"key":"k"})", true,
       R"([deviceMetaKey] {"key":"k"})"},
      {"other channels as received", "command", R"({ "Script" : "a<b" ,"n": 1.50 })", false,
       R"([command] { "Script" : "a<b" ,"n": 1.50 })"},
      {"log array", "log", R"([{"event":"x"}])", false, R"([log] [{"event":"x"}])"},
      {"upgrade offer: the address's token is masked", "deviceUpgrade",
       R"({"build_number":"165","url":"https://h/a.deb?sig=tok","checksum":"c"})", false,
       R"([deviceUpgrade] {"major":"","minor":"","hotfix":"","build_number":"165",)"
       R"("url":"https://h/a.deb?******","checksum":"c"})"},
      {"upgrade offer that does not decode", "deviceUpgrade", R"({"url":1,"q":"?sig=tok"})", false,
       "[deviceUpgrade] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::filterOutSensitive(envelope(c.channel, c.data), c.logSensitive), c.want);
  }
  // An envelope without data leaves just the channel prefix.
  auto none = detail::decodeEnvelope(R"({"channel":"user"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(detail::filterOutSensitive(*none, false), "[user] ");
}

TEST(FilterOutSensitiveTest, LongRenderingsAreCutAndSayHowMuchWasLeftOut) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // In the third case é takes bytes 6 and 7, so a cut at 6 would split it: 5 of the 8 bytes are
  // kept and 3 reported. In the last, the three-byte character starts at byte 5, so 4 are kept and
  // 4 reported.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef ... (1 bytes left out)"},
      // Never inside a UTF-8 sequence: "\xC3\xA9" is one character.
      {"abcde\xC3\xA9z", 6, "abcde ... (3 bytes left out)"},
      {"abcd\xE2\x82\xACz", 5, "abcd ... (4 bytes left out)"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cutForLog(c.text, c.limit), c.want);

  // The limit covers the prefix too. "[surprise] " takes 11 of the 16384 bytes, leaving 16373 for
  // the data; of 3145730 data bytes plus the prefix, 3129357 are reported as left out.
  const std::string big = '"' + std::string(3 << 20, 'x') + '"';
  const std::string logged = detail::filterOutSensitive(envelope("surprise", big), false);
  EXPECT_EQ(logged, "[surprise] " + big.substr(0, detail::kLogRenderLimit - 11) + " ... (" +
                        std::to_string(big.size() + 11 - detail::kLogRenderLimit) + " bytes left out)");
}

TEST(DecodeEnvelopeTest, DecodesOnceAndKeepsTheTextOfData) {
  struct Case {
    const char* in;
    const char* channel;
    const char* data;  // as received; empty: none
  };
  // An exact "data" wins wherever it stands: 1 is chosen over the later "DATA":2. Without an exact
  // key the last variant counts, so "DATA":2 followed by "Data":3 gives 3. Brackets inside strings
  // do not end the data, an escaped key is compared after decoding, and a "data" nested deeper is
  // ignored.
  const Case cases[] = {
      {R"({"channel":"a","data":{"s":"}]\"{","n":[1,{"x":[]}]},"more":1})", "a",
       R"({"s":"}]\"{","n":[1,{"x":[]}]})"},
      {"\xEF\xBB\xBF { \"CHANNEL\" : \"b\" , \"Data\" :\n[ 1 , 2 ] }", "b", "[ 1 , 2 ]"},
      {R"({"data":1,"channel":"c","DATA":2})", "c", "1"},
      {R"({"DATA":2,"Data":3,"channel":"d"})", "d", "3"},
      {R"({"channel":"e"})", "e", ""},
      {R"({"channel":"f","data":"x\"y"})", "f", R"("x\"y")"},
      {R"({"channel":"g","d\u0061ta":true})", "g", "true"},
      // Numbers: the parser reads one character past them.
      {R"({"channel":"h","data":-12.5e3 })", "h", "-12.5e3"},
      {R"({"data":7,"channel":"i"})", "i", "7"},
      {R"({"channel":"j","data":0})", "j", "0"},
      {R"({"channel":"k","data":null,"x":{"data":5}})", "k", "null"},
      {R"({"channel":"l","x":{"data":5},"y":[{"data":6}]})", "l", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto env = detail::decodeEnvelope(c.in);
    ASSERT_TRUE(env) << env.error().Message();
    EXPECT_EQ(env->channel, c.channel);
    EXPECT_EQ(env->DataText(), c.data);
    // An explicit null is data, with the text null; only a missing member gives an empty text and
    // a discarded value.
    if (*c.data)
      EXPECT_EQ(env->data, core::json::Json::parse(c.data));
    else
      EXPECT_TRUE(env->data.is_discarded());
  }
}

TEST_F(ConversationTest, HandlerMayReplaceTheRouteTable) {
  auto second = std::make_shared<RecordingHandler>();
  // Replaces the table from inside its own Handle call, which would hang if the engine kept a lock
  // that SetRouteMap needs while a handler runs.
  class Switcher : public MessageHandlerInterface {
   public:
    Switcher(ConversationEngine& c, RoutePtr next) : conv_(c), next_(std::move(next)) {}
    void Handle(const core::json::Json&) override { conv_.SetRouteMap(next_); }

   private:
    ConversationEngine& conv_;
    RoutePtr next_;
  };
  auto next = NewMessageRoute();
  next->AddRoute("deviceStatus", second);
  Route("deviceStatus", std::make_shared<Switcher>(conv_, next));
  StartRun();
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceStatus","data":{"status":"a"}})"));
  ASSERT_TRUE(conn_->DeliverText(R"({"channel":"deviceStatus","data":{"status":"b"}})"));
  auto got = second->Next();
  ASSERT_TRUE(got);
  // The first message went to the Switcher, which records nothing, so "b" is the first one the new
  // handler sees.
  EXPECT_EQ(*got, R"({"status":"b"})");
}

TEST_F(ConversationTest, ASlowHandlerHoldsBackReading) {
  auto h = std::make_shared<RecordingHandler>();
  // Closed before the run starts, so the very first message blocks.
  h->SetOpen(false);
  Route("user", h);
  StartRun();
  const std::string frame = R"({"channel":"user","data":{}})";
  ASSERT_TRUE(conn_->DeliverText(frame));  // taken by the handler, which waits
  EXPECT_FALSE(conn_->DeliverText(frame, 100ms)) << "the next frame must stay unread";
  h->SetOpen(true);
  ASSERT_TRUE(h->Next());
  // The attempt that timed out delivered nothing, so the frame is sent again.
  ASSERT_TRUE(conn_->DeliverText(frame));
  ASSERT_TRUE(h->Next());
}

TEST_F(ConversationTest, QueuedEnvelopesAreWrittenCompact) {
  StartRun();
  ASSERT_TRUE(conv_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  auto f = conn_->NextWritten();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kTextMessage);
  // This is the whole frame: an empty payload is still written as an object, with no spaces
  // between tokens.
  EXPECT_EQ(f->data, R"({"channel":"deviceStatus","data":{}})");

  protocol::ActivityMessages batch{{"info", 5, "ann", "a<b"}};
  ASSERT_TRUE(conv_.BufferResponse(protocol::kChannelLog, batch));
  f = conn_->NextWritten();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data,
            R"({"channel":"log","data":[{"level":"info","timestamp":5,"actor":"ann",)"
            R"("event":"a\u003cb"}]})");
  conv_.Close();
  ASSERT_TRUE(RunEnded());
  EXPECT_THAT(Messages("info"), ::testing::Contains(">>> [deviceStatus] {}"));
}

// No run is started, so nothing drains the queue. The first envelope takes its only place and the
// second call waits out the full 150ms.
TEST_F(ConversationTest, WithoutASendWorkerTheSecondBufferResponseTimesOut) {
  conv_.SetBufferResponseTimeout(150ms);
  ASSERT_TRUE(conv_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  const auto start = std::chrono::steady_clock::now();
  auto st = conv_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorTimeout()));
  EXPECT_EQ(st.error().Message(), "websocket timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // A caller without workers may flush the one queued envelope itself.
  ASSERT_TRUE(conv_.SendResponse());
  // SendResponse has written the frame on this thread by now, so there is nothing to wait for.
  auto f = conn_->NextWritten(0ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"channel":"deviceStatus","data":{}})");
}

// Makes its own engine, because the fixture's SetUp already calls Reset.
TEST(ConversationNotStartedTest, QueueingBeforeTheFirstResetFails) {
  ConversationEngine conv;
  auto st = conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorNotStarted()));
  EXPECT_FALSE(conv.SendResponse());
  EXPECT_TRUE(conv.Close());  // no connection yet: nothing to do
  // Called on the test's own thread: if it did not return, the test would hang here.
  conv.Run();                 // returns at once
}

TEST_F(ConversationTest, TrackedEnvelopeReportsWhetherItWasWritten) {
  StartRun();
  auto written = conv_.BufferResponseTracked("log", protocol::ActivityMessages{{"info", 1, "a", "e"}});
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(written.get());
  ASSERT_TRUE(conn_->NextWritten(0ms)) << "reported only after the frame was written";

  // A broken link: the write's error, and the conversation ends.
  core::Error broken("broken pipe");
  conn_->FailWrites(broken);
  auto failed = conv_.BufferResponseTracked("log", protocol::ActivityMessages{{"info", 2, "a", "e"}});
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  auto st = failed.get();
  ASSERT_FALSE(st);
  // The caller gets the connection's own error, not a general "not sent".
  EXPECT_TRUE(core::Is(st.error(), broken));

  // After the conversation has ended nothing more is sent: BufferResponse
  // succeeds and the tracked form says "not sent" at once.
  auto late = conv_.BufferResponseTracked("log", protocol::ActivityMessages{{"info", 3, "a", "e"}});
  // Writes would still fail with the broken link's error, so getting ErrorNotSent instead shows
  // that this envelope never reached the connection.
  ASSERT_EQ(late.wait_for(1s), std::future_status::ready);
  st = late.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorNotSent()));
  EXPECT_TRUE(conv_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  conv_.Close();
  ASSERT_TRUE(RunEnded());
  // The one frame that was written has been taken above, so nothing may be left.
  EXPECT_FALSE(conn_->NextWritten(0ms));
  EXPECT_THAT(Messages("warning"), ::testing::Contains("broken pipe"));
}

// With no workers running, the first envelope stays in the queue and the second is refused after
// 50ms.
TEST_F(ConversationTest, TrackedEnvelopeLeftInTheQueueIsReportedNotSent) {
  conv_.SetBufferResponseTimeout(50ms);
  auto queued = conv_.BufferResponseTracked("deviceStatus", protocol::GetDeviceStatus{});
  auto refused = conv_.BufferResponseTracked("deviceStatus", protocol::GetDeviceStatus{});
  ASSERT_EQ(refused.wait_for(1s), std::future_status::ready);
  auto st = refused.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorTimeout()));
  // Still undecided: an envelope that is merely waiting must not be reported as sent or as failed.
  EXPECT_EQ(queued.wait_for(0ms), std::future_status::timeout);

  // The session ends with the envelope unsent (its link is gone) and the
  // next one starts.
  conn_->Close();
  StartRun();
  ASSERT_TRUE(RunEnded());
  ASSERT_EQ(queued.wait_for(1s), std::future_status::ready);
  st = queued.get();
  // Only failure is required here, not a particular error.
  ASSERT_FALSE(st);
  EXPECT_FALSE(conn_->NextWritten(0ms));
}

}  // namespace
}  // namespace websocket
