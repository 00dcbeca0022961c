// Directory synchronisation end to end: the real agent on a provisioned data
// folder, a fixture accounts root changed by the real shadow-utils, a utmp
// file whose signed-in user is a live process, and the cloud simulator's
// directory over TLS.

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_harness.h"
#include "test_support/processes.h"
#include "srp/srp.h"

namespace testsupport {
namespace {

class DirectoryTest : public AgentHarness {
 protected:
  // alice (uid 1001) signed in, as utmp records it.
  void SignInAlice() {
    Put(tmp_ / "utmp", "");
    session_ = std::make_unique<SignedInSession>(tmp_ / "utmp", "alice", 1001, 7);
  }
  bool SessionEnded() { return session_->Ended(); }
  std::string Passwd() const { return Slurp(tmp_ / "accounts/etc/passwd"); }
  bool LogEvent(const std::string& text) {
    return core::json::Dump(Received("log")).find(text) != std::string::npos;
  }
  std::string Post(const std::string& path, const std::string& body) {
    return Http(control_, "POST", path, body);
  }

  std::unique_ptr<SignedInSession> session_;
};

TEST_F(DirectoryTest, AccountsFollowTheDirectoryAndEventsReachTheCloud) {
  SetUpDevice("init", "updated");
  Put(Data() + "/component.debug", "lib_handler=6\nlib_websocket=6\nlib_db=6\nlib_login_manager=6\n");
  const std::string salt1 = "00c0ffee00112233445566778899aabb", salt2 = "0badc0de0badc0de0badc0de0badc0de";
  Post("/users", R"({"id":"u-alice","username":"ALICE","password":"first pass","srpSalt":")" + salt1 +
                     R"(","userStatus":"Active","privilege":"administrator","displayName":"Alice Directory","totpKey":"TOTPSECRETKEY123"})");
  SignInAlice();
  StartAgent();

  // The session set-up of the approved device asks for the unknown local
  // account by name; the answer is stored and the account takes its name.
  ASSERT_TRUE(Eventually([&] { return Passwd().find("alice:x:1001:1001:Alice Directory:") != std::string::npos; }, 20s))
      << ServiceLog();
  EXPECT_FALSE(SessionEnded());

  // A new password: asked for by ID on the change notice, the user is
  // signed out and the event reaches the cloud with its catalogue text.
  Post("/users", R"({"id":"u-alice","username":"ALICE","password":"second pass","srpSalt":")" + salt2 +
                     R"(","userStatus":"Active","privilege":"administrator","displayName":"Alice Directory"})");
  ASSERT_TRUE(Eventually([&] { return Post("/user-changed", R"({"id":"u-alice"})").find("\"sent\":1") != std::string::npos; }, 5s));
  ASSERT_TRUE(Eventually([&] { return SessionEnded(); }, 10s)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return LogEvent("ALICE has been forced to sign out on "); }, 10s))
      << core::json::Dump(Received("log")) << ServiceLog();

  // Refused on a group change: disabled, and gone from the stores.
  Post("/users/forbid", R"({"id":"u-alice"})");
  ASSERT_TRUE(Eventually([&] { return Post("/group-changed", "{}").find("\"sent\":1") != std::string::npos; }, 5s));
  ASSERT_TRUE(Eventually([&] { return LogEvent("ALICE has been disabled on "); }, 10s))
      << ServiceLog();
  // Disabled: password locked and the account expired (day 1).
  const std::string shadow = Slurp(tmp_ / "accounts/etc/shadow");
  const auto line = shadow.substr(shadow.find("alice:"), shadow.find('\n', shadow.find("alice:")) - shadow.find("alice:"));
  EXPECT_TRUE(line.starts_with("alice:!")) << line;
  EXPECT_NE(line.find(":1:"), std::string::npos) << line;
  {
    SQLite::Database v(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
    EXPECT_EQ(v.execAndGet("SELECT count(*) FROM user_table").getInt(), 0);
  }
  EXPECT_EQ(StopAgent(), 0);

  // No secret the directory sent reached any log line.
  const std::string log = ServiceLog();
  ASSERT_NE(log.find("password changed"), std::string::npos);
  for (const std::string& secret :
       {salt1, salt2, srp::PasswordVerifier(salt1, "u-alice", "first pass"),
        srp::PasswordVerifier(salt2, "u-alice", "second pass"), std::string("TOTPSECRETKEY123")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret.substr(0, 16);
  }
}

// A directory answer of a few thousand users (each verifier 512 hex
// characters) passes through the real connection in one frame.
TEST_F(DirectoryTest, LargeAnswerPassesThroughTheConnection) {
  SetUpDevice("init", "updated");
  std::string users = "[";
  const std::string verifier(512, 'a');
  for (int i = 0; i < 10000; ++i) {
    users += (i ? "," : "") + std::string(R"({"id":"u-)") + std::to_string(i) + R"(","username":"user)" +
             std::to_string(i) + R"(","srpSalt":"00112233445566778899aabbccddeeff","srpVerifier":")" + verifier +
             R"(","hashType":"sha256","userStatus":"Active","privilege":"general","displayName":"User )" +
             std::to_string(i) + R"("})";
  }
  users += "]";
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }, 20s)) << ServiceLog();
  ASSERT_GT(users.size(), 4u << 20);  // over the old read limit
  ASSERT_TRUE(Eventually([&] {
    return Push("user", R"({"users":)" + users + R"(,"idType":"ID"})").find("\"sent\":1") != std::string::npos;
  }, 5s));
  ASSERT_TRUE(Eventually([&] {
    SQLite::Database v(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
    return v.execAndGet("SELECT count(*) FROM user_table").getInt() == 10000;
  }, 30s)) << ServiceLog().substr(0, 4000);
  EXPECT_EQ(StopAgent(), 0);
}

// The verifier store could not be opened in the first session (the key in
// random.db did not open with the master key); once the key is back, a
// later session opens it without a restart.
TEST_F(DirectoryTest, VerifierStoreOpensOnALaterSession) {
  SetUpDevice("init", "updated");
  std::vector<std::tuple<std::string, std::vector<uint8_t>, int64_t, std::string>> saved;
  {
    SQLite::Database r(Data() + "/random.db", SQLite::OPEN_READWRITE);
    SQLite::Statement q(r, "SELECT userid, value, type, algo FROM random");
    while (q.executeStep()) {
      auto blob = q.getColumn(1);
      const auto* p = static_cast<const uint8_t*>(blob.getBlob());
      saved.emplace_back(q.getColumn(0).getString(), std::vector<uint8_t>(p, p + blob.getBytes()),
                         q.getColumn(2).getInt64(), q.getColumn(3).getString());
    }
    ASSERT_FALSE(saved.empty());
    // A key of another writer is never replaced, even one that does not open.
    r.exec("UPDATE random SET value = zeroblob(60)");
  }
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogCount("Unable to create r key protector") >= 2; }, 20s)) << ServiceLog();
  EXPECT_FALSE(LogHas("Verifier db ready"));
  {
    SQLite::Database r(Data() + "/random.db", SQLite::OPEN_READWRITE);
    r.setBusyTimeout(5000);
    for (const auto& [id, value, type, algo] : saved) {
      SQLite::Statement ins(r, "INSERT OR REPLACE INTO random (userid, value, type, algo) VALUES (?, ?, ?, ?)");
      ins.bind(1, id);
      ins.bind(2, value.data(), static_cast<int>(value.size()));
      ins.bind(3, type);
      ins.bind(4, algo);
      ins.exec();
    }
  }
  ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); }, 20s)) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return Status() == "approved"; }, 10s));
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace testsupport
