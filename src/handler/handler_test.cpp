#include "handler/command.h"
#include "handler/device_meta_key.h"
#include "handler/device_status.h"
#include "handler/device_upgrade.h"
#include "handler/dummy.h"
#include "handler/error.h"
#include "handler/user.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "quit_manager/quit_manager.h"
#include "test_support/test_support.h"
#include "user/testing/fake_users.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/utils.h"
#include "websocket/conversation.h"
#include "websocket/testing/memory_connection.h"

namespace fs = std::filesystem;
using testing_users::Account;

namespace {

// The decoded data a handler receives; a discarded value when there was none.
core::json::Json decoded(std::string_view text) {
  auto j = core::json::Parse(text);
  return j ? std::move(*j) : core::json::Json(core::json::Json::value_t::discarded);
}

// Shared set-up for the tests below. The helpers read effects from where they are left: events
// from the activity cache, tracking from a file, quitting from the account listing.
class HandlerTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::ActivityDb().InitWithPath((data_ / "activity.db").string()));
    // Reset comes before SetConn, so the engine starts afresh and then holds conn_, on which a
    // Close by a handler becomes visible.
    conv_.Reset();
    conv_.SetConn(conn_);

    // The administrator is disabled, so a quit has something to restore.
    users_.Add("zezazezuvodezo", Account{true, true});
    // The first field is the enabled state. carol starts disabled, so finding her enabled later
    // proves that a quit restored accounts.
    users_.Add("carol", Account{false, true});
    // Called when accounts are listed; quitRan relies on these entries.
    users_.onList = [this] { statusAtQuit_.push_back(utils::GetDeviceStatus()); };
  }

  void setStatus(const std::string& s) { ASSERT_TRUE(utils::SetDeviceStatus(s)); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto l = db::ActivityDb().ListActivityCache(100);
    EXPECT_TRUE(l);
    // EXPECT_TRUE does not stop the test, so a failed listing must not be dereferenced here.
    if (l)
      for (const auto& e : *l) out.push_back(e.Event);
    return out;
  }
  // The file is the trace a successful Track leaves in the data folder.
  bool tracked() { return fs::exists(data_ / "quit_manager"); }
  bool quitRan() { return !statusAtQuit_.empty(); }

  websocket::ConversationEngine conv_;
  std::shared_ptr<websocket::MemoryConnection> conn_ = std::make_shared<websocket::MemoryConnection>();
  testing_users::FakeUsers users_;
  // Declared after users_, so it is constructed after the accounts it points to and destroyed
  // before them.
  testing_users::ScopedUsers bind_{&users_};
  std::vector<std::string> statusAtQuit_;  // device status each time the quit manager listed accounts
};

// One status message: the word stored before, the payload, and the expected word, events, tracking
// and quit.
struct StatusCase {
  const char* name;
  std::string previous;
  std::string payload;
  std::string wantStored;
  std::vector<std::string> wantEvents;
  bool wantTracked;
  bool wantQuit;
};
// Listed by its name, not as the bytes of the case.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DeviceStatusTest : public HandlerTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DeviceStatusTest, StoresTheWordAndRaisesTheFlag) {
  const StatusCase& c = GetParam();
  handler::ResetAccountChangesForTest();
  setStatus(c.previous);
  testsupport::Put(data_ / "managed_accounts", "alice\n", 0644);
  handler::DeviceStatus().Handle(decoded(c.payload));

  EXPECT_EQ(utils::GetDeviceStatus(), c.wantStored);
  EXPECT_EQ(utils::ReadFileToBytes((data_ / "device_status").string()).value_or("?"), c.wantStored);
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::DeviceStatusReady));
  EXPECT_EQ(events(), c.wantEvents);
  EXPECT_EQ(tracked(), c.wantTracked);
  EXPECT_EQ(quitRan(), c.wantQuit);
  // A device that left manages no account: none may wait for the agent.
  EXPECT_EQ(testsupport::Slurp(data_ / "managed_accounts"), c.wantQuit ? "" : "alice\n");
  if (c.wantQuit) {
    // Accounts are handed back while the old word is still stored.
    EXPECT_EQ(statusAtQuit_.front(), c.previous);
    EXPECT_TRUE(users_.Get("carol")->enabled);
  }
  EXPECT_FALSE(conn_->IsClosed());
}

// The cases cover both sides of each decision. "updated" while already approved adds no event,
// "non-updated" from "staged" adds one, and "Approved" with a capital matches no known word and is
// stored unchanged. The key "STATUS" shows that field names are matched regardless of case, unlike
// the words themselves.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceStatusTest,
    ::testing::Values(
        StatusCase{"UpdatedWhileApproved", "approved", R"({"status":"updated"})", "approved", {}, true, false},
        StatusCase{"NonUpdatedFromStaged", "staged", R"({"status":"non-updated"})", "approved",
                   {"agent_approved"}, true, false},
        StatusCase{"ConsoleRemoved", "approved", R"({"status":"console-removed"})", "removed", {}, false, true},
        StatusCase{"CapitalApprovedKeptAsReceived", "staged", R"({"status":"Approved"})", "Approved", {}, false,
                   false},
        StatusCase{"StagedKept", "init", R"({"STATUS":"staged"})", "staged", {}, false, false}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The directory removed the device: what it locked is usable again, and the
// journal says which accounts it changed.
TEST_F(HandlerTest, RemovedDeviceLiftsTheDirectoryLocksAndLogsTheChangedAccounts) {
  CaptureLog();
  users_.Add("zed", Account{false, false});
  quit_manager::NoteRenamed("erin", "zed");
  quit_manager::NoteEnabled("zed", true, false);
  setStatus("approved");
  handler::DeviceStatus().Handle(decoded(R"({"status":"console-removed"})"));
  EXPECT_TRUE(users_.Get("zed")->enabled);
  EXPECT_NE(LogText().find("zed: renamed from erin, disabled by the directory, enabled again"), std::string::npos)
      << LogText();
}

// The previous word is compared exactly, so "Approved" does not count as "approved" and the event
// is recorded.
TEST_F(HandlerTest, UpdatedAfterCapitalApprovedCountsAsANewApproval) {
  setStatus("Approved");
  handler::DeviceStatus().Handle(decoded(R"({"status":"updated"})"));
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_EQ(events(), std::vector<std::string>{"agent_approved"});
}

// The first message records Administrator as disabled. The account is then enabled and the message
// repeated: the file must still hold the first state, since that is what a quit would restore. The
// second message finds "approved" stored, so there is still just one event.
TEST_F(HandlerTest, UpdatedAgainKeepsTheFirstTrackedState) {
  users_.Add("Administrator", Account{false, true});
  setStatus("staged");
  handler::DeviceStatus().Handle(decoded(R"({"status":"updated"})"));
  const auto first = utils::ReadFileToBytes((data_ / "quit_manager").string());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"user_map":{"Administrator":{"enabled":false}}})");

  users_.SetState("Administrator", true);
  // Lowered by hand, so the check below proves that the second message raised it again.
  utils::GlobalWatcher().Unset(utils::DeviceStatusReady);
  handler::DeviceStatus().Handle(decoded(R"({"status":"updated"})"));
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::DeviceStatusReady));
  EXPECT_EQ(utils::ReadFileToBytes((data_ / "quit_manager").string()).value_or(""), *first);
  EXPECT_EQ(events(), std::vector<std::string>{"agent_approved"});
}

TEST_F(HandlerTest, FailedTrackDoesNotStopTheApproval) {
  users_.Add("Administrator", Account{true, true});
  // Makes reading the account's state fail, and Track with it; the status and the flag must come
  // out as if it had worked.
  users_.FailOn("GetEnabled", "Administrator");
  setStatus("staged");
  handler::DeviceStatus().Handle(decoded(R"({"status":"updated"})"));
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::DeviceStatusReady));
}

TEST_F(HandlerTest, UnstorableStatusLeavesTheFlagDown) {
  setStatus("staged");
  // A folder where the status file should be: writing it fails.
  fs::remove((data_ / "device_status").string());
  // The file has to be removed first, since a directory cannot be created over it.
  fs::create_directory((data_ / "device_status").string());
  // The word equals the one stored before, yet the flag must stay down: an unchanged word does not
  // excuse the failed write.
  handler::DeviceStatus().Handle(decoded(R"({"status":"staged"})"));
  EXPECT_FALSE(utils::GlobalWatcher().Get(utils::DeviceStatusReady));
}

// Covers a field of the wrong type, no data at all and an array where an object is expected.
TEST_F(HandlerTest, UndecodableDeviceStatusIsDropped) {
  setStatus("approved");
  // "": the envelope had no data.
  for (const char* payload : {R"({"status":5})", "", "[]"}) {
    handler::DeviceStatus().Handle(decoded(payload));
    EXPECT_EQ(utils::GetDeviceStatus(), "approved") << payload;
    EXPECT_FALSE(utils::GlobalWatcher().Get(utils::DeviceStatusReady)) << payload;
  }
}

// Plays the sender's part: the master key is sealed with the key in the k2 file and sent as
// Base64. The flag alone would not show that the right bytes were unwrapped, so the held key is
// compared too.
TEST_F(HandlerTest, MasterKeyThatOpensRaisesTheFlag) {
  core::Bytes k2(16, 0x42);
  ASSERT_TRUE(utils::WriteFile((data_ / "k2").string(), core::AsText(k2)));
  core::Bytes master(32);
  // Gives the bytes 0 to 31, all different, so a shortened or reordered key would not compare
  // equal.
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i);
  auto sealed = crypto::Encrypt(master, k2);
  ASSERT_TRUE(sealed);

  handler::DeviceMetaKey().Handle(decoded(R"({"key":")" + core::Base64Encode(*sealed) + R"("})"));
  EXPECT_TRUE(utils::GlobalWatcher().Get(utils::MasterKeyReady));
  core::Bytes held;
  // The bytes are copied out within the callback and compared afterwards.
  ASSERT_TRUE(crypto::MasterProtector().Use([&](std::span<const uint8_t> m) { held.assign(m.begin(), m.end()); }));
  EXPECT_EQ(held, master);
}

// One payload fails at each stage: text that is not Base64, a key sealed with something other than
// k2, and a number where a string is expected. After each, the flag is down and the protector is
// still empty.
TEST_F(HandlerTest, MasterKeyThatDoesNotOpenLeavesTheFlagDown) {
  core::Bytes k2(16, 0x42);
  ASSERT_TRUE(utils::WriteFile((data_ / "k2").string(), core::AsText(k2)));
  core::Bytes other(16, 0x17);
  auto sealedWithOther = crypto::Encrypt(core::Bytes(32, 1), other);
  ASSERT_TRUE(sealedWithOther);
  for (const std::string& payload : std::vector<std::string>{
           R"({"key":"%%% not base64"})", R"({"key":")" + core::Base64Encode(*sealedWithOther) + R"("})",
        std::string(R"({"key":7})")}) {
    handler::DeviceMetaKey().Handle(decoded(payload));
    EXPECT_FALSE(utils::GlobalWatcher().Get(utils::MasterKeyReady)) << payload;
    EXPECT_TRUE(crypto::MasterProtector().IsEmpty());
  }
}

// An error code and the status word it must leave.
struct ErrorCase {
  int code;
  std::string wantStored;
};

// Both codes run through one fixture, so each round has to renew what the previous one changed.
TEST_F(HandlerTest, ErrorCodesThreeAndFourEndTheSessionAndQuit) {
  for (const ErrorCase& c : {ErrorCase{3, "removed"}, ErrorCase{4, "device_uuid_duplicated"}}) {
    SCOPED_TRACE(c.code);
    // The first round closes its connection; without a new one the second would find it closed
    // before the handler ran.
    conn_ = std::make_shared<websocket::MemoryConnection>();
    conv_.SetConn(conn_);
    // Cleared so that quitRan speaks for this round only.
    statusAtQuit_.clear();
    setStatus("approved");
    handler::Error(conv_).Handle(decoded(R"({"code":)" + std::to_string(c.code) + R"(,"message":"x","timestamp":1})"));
    EXPECT_EQ(utils::GetDeviceStatus(), c.wantStored);
    EXPECT_TRUE(conn_->IsClosed());
    EXPECT_TRUE(quitRan());
    EXPECT_TRUE(users_.Get("carol")->enabled);
    // Disabled again, so the next round has to enable her itself.
    users_.SetState("carol", false);
  }
}

// A directory in place of the status file makes storing fail, but the close and the quit must
// still happen.
TEST_F(HandlerTest, ErrorWhoseStatusCannotBeStoredStillEndsTheSessionAndQuits) {
  fs::create_directory((data_ / "device_status").string());
  handler::Error(conv_).Handle(decoded(R"({"code":4})"));
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_TRUE(quitRan());
}

// Messages that must change nothing: no status, flag, event, account change
// or closed connection.
TEST_F(HandlerTest, MessagesWithoutEffect) {
  // Handlers are held through their common interface, so one loop can drive them all.
  struct Case {
    const char* name;
    std::shared_ptr<websocket::MessageHandlerInterface> handler;
    std::string payload;
  };
  const std::vector<Case> cases{
      {"error code 5", std::make_shared<handler::Error>(conv_), R"({"code":5,"message":"other"})"},
      {"error undecodable", std::make_shared<handler::Error>(conv_), R"({"code":"3"})"},
      {"command", std::make_shared<handler::Command>(),
       R"({"uuid":"u1","script":"rm -rf /","action":"run","timestamp":1})"},
      {"command undecodable", std::make_shared<handler::Command>(), R"({"timestamp":"soon"})"},
      {"device upgrade of this very build", std::make_shared<handler::DeviceUpgrade>(),
       R"({"major":"1","minor":"0","hotfix":"0","build_number":"00164","url":"https://x/i.deb","checksum":"ab"})"},
      {"device upgrade undecodable", std::make_shared<handler::DeviceUpgrade>(), R"({"major":1})"},
      {"dummy", std::make_shared<handler::Dummy>(), R"({"status":"removed"})"},
  };
  // Set once for all cases: none may change anything, so an effect of one would also show in those
  // after it.
  setStatus("approved");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.handler->Handle(decoded(c.payload));
    EXPECT_EQ(utils::GetDeviceStatus(), "approved");
    // Checks all four flags, including two that none of these handlers deals with.
    for (int f : {utils::VerifierDbReady, utils::MasterKeyReady, utils::DeviceStatusReady,
                  utils::WebsocketConnected})
      EXPECT_FALSE(utils::GlobalWatcher().Get(f));
    EXPECT_TRUE(events().empty());
    // No account call is allowed, not even a query.
    EXPECT_TRUE(users_.Calls().empty());
    EXPECT_FALSE(quitRan());
    EXPECT_FALSE(conn_->IsClosed());
  }
}

}  // namespace
