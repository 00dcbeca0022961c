// The sign-in socket of the real agent, driven by plenx-signin and by the
// client library: sign-in from the stored record, refusals, the actions,
// the frame edge cases, the socket's mode and stopping with clients.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/chrono.h>

#include "agent_harness.h"
#include "core/clock.h"
#include "crypto/crypto.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "ipc/client/client.h"
#include "srp/srp.h"

namespace testsupport {
namespace {

using ipc::client::Answer;
using ipc::client::Client;
using Json = core::json::Json;

constexpr char kPassword[] = "correct horse";

// Lines of output that are JSON answers.
std::vector<Json> Answers(const std::string& out) {
  std::vector<Json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (auto j = core::json::Parse(line); j && j->is_object()) v.push_back(*j);
  return v;
}

class SignInTest : public AgentHarness {
 protected:
  // An approved device whose agent has its verifier store ready.
  void StartApproved() {
    SetUpDevice("approved", "approved");
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); }, 20s)) << ServiceLog();
  }

  // Writes a user into the agent's stores as the user handler would.
  void StoreUser(const std::string& id, const std::string& name, const std::string& status = "Active") {
    ScopedEnv accounts("PLENX_ACCOUNTS_ROOT", tmp_ / "accounts");
    crypto::Protector unused;
    ASSERT_TRUE(db::VerifierDb().InitWithPath(unused, Data() + "/data/verifier.db"));
    ASSERT_TRUE(db::RandomDb().InitWithPath(Data() + "/random.db"));
    const std::string salt = srp::NewSaltHex();
    user::context::UserCtx u;
    u.UserID = id;
    u.Username = name;
    u.HashType = "sha256";
    u.SrpSalt = salt;
    u.SrpVerifier = srp::PasswordVerifier(salt, id, kPassword);
    u.UserStatus = status;
    ASSERT_TRUE(db::VerifierDb().Insert(std::vector{u}));
    db::RandomDbUserCtx r{.UserID = id, .Username = name};
    ASSERT_TRUE(db::RandomDb().InsertUser(std::vector{r}));
    db::ResetForTest();
  }

  // plenx-signin with the password on standard input; fills `out`.
  int SignIn(std::vector<std::string> args, std::string* out, const std::string& password = kPassword) {
    std::vector<std::string> argv{PLENX_SIGNIN_BIN, "--socket", Socket(), "--timeout", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, out, {}, password + "\n");
  }

  // What "check_websocket_connected" answers.
  bool Connected() {
    std::string out;
    if (SignIn({"check_websocket_connected"}, &out) != 0) return false;
    auto answers = Answers(out);
    return !answers.empty() && answers[0]["data"]["ready"] == true;
  }

  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(Socket(), std::chrono::seconds(20));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The device's random key as the agent should hand it out.
  std::string DeviceKey() {
    ScopedEnv accounts("PLENX_ACCOUNTS_ROOT", tmp_ / "accounts");
    EXPECT_TRUE(db::RandomDb().InitWithPath(Data() + "/random.db"));
    auto sealed = db::RandomDb().RandomKeyByMaster();
    db::ResetForTest();
    EXPECT_TRUE(sealed);
    auto master = core::Base64Decode(kMasterKey).value();
    auto key = crypto::Decrypt(*sealed, master);
    EXPECT_TRUE(key);
    return key ? core::Base64Encode(*key) : "";
  }
};

TEST_F(SignInTest, StoredUserSignsInWhileTheCloudIsMutedAndGetsTheDeviceKey) {
  StartApproved();
  StoreUser("u-7", "alice");
  Http(control_, "POST", "/mute", R"({"channel":"user"})");
  std::string out;
  EXPECT_EQ(SignIn({"get_random_key"}, &out), 4) << out;  // not signed in
  ASSERT_EQ(SignIn({"auth", "alice", "--password-stdin", R"(get_random_key={"username":"alice"})",
                    R"(get_random_key={"username":"bob"})", R"(check_login={"process_id":42})"},
                   &out),
            0)
      << out << ServiceLog();
  auto answers = Answers(out);
  ASSERT_EQ(answers.size(), 4u) << out;
  EXPECT_EQ(answers[0], (Json{{"success", true}, {"error", {{"code", 0}, {"reason", ""}}}}));
  const std::string key = DeviceKey();
  EXPECT_EQ(answers[1]["data"]["key"], key);
  EXPECT_EQ(answers[2]["data"]["key"], key);
  EXPECT_TRUE(LogHas("fallback to get db user data"));
  // A wrong password is refused with code 3.
  EXPECT_EQ(SignIn({"auth", "alice", "--password-stdin"}, &out, "not it"), 3) << out;
  // No log line carries the key or the password.
  EXPECT_FALSE(LogHas(key));
  EXPECT_FALSE(LogHas(kPassword));
}

TEST_F(SignInTest, WithoutTheStoreTheAnswerIsCode6AtOnce) {
  Provision("approved");  // no cloud service: no session, no master key
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Socket()); }, 20s)) << ServiceLog();
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SignIn({"auth", "alice", "--password-stdin"}, &out), 6) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(SignIn({"auth", "Guest", "--password-stdin"}, &out), 5) << out;
  EXPECT_EQ(SignIn({"check_master_key"}, &out), 0);
  EXPECT_EQ(Answers(out).at(0), (Json{{"success", true}, {"data", {{"ready", false}}}}));
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(SignInTest, FramesAtTheEdgesOverTheRealSocket) {
  Provision("approved");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Socket()); }, 20s)) << ServiceLog();
  struct stat st {};
  ASSERT_EQ(lstat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // each caller is authorised by its uid

  auto c = Connect();
  ASSERT_TRUE(c);
  const Json invalid = {{"success", false}, {"data", {{"code", 2}, {"reason", "invalid request"}}}};
  EXPECT_EQ(c->Exchange("{}").value().json, invalid);
  EXPECT_EQ(c->Exchange(R"({"action":"Auth"})").value().json, invalid);
  EXPECT_EQ(c->Exchange(R"({"action":"check_login","data":null})").value().json, (Json{{"success", true}, {"data", Json::object()}}));
  EXPECT_EQ(c->Exchange(R"({"action":"check_login"})").value().json,
            (Json{{"success", false}, {"data", {{"code", 2}, {"reason", "request error"}}}}));
  EXPECT_EQ(c->Exchange(R"({"Action":"check_master_key"})").value().json, (Json{{"success", true}, {"data", {{"ready", false}}}}));
  const std::string sep = "^^8894*5359^^";
  ASSERT_TRUE(c->SendRaw(R"({"action":"check_websocket_connected"})" + sep + R"({"action":"check_master_key"})" + sep));
  EXPECT_EQ(c->Receive().value().json, (Json{{"success", true}, {"data", {{"ready", false}}}}));
  EXPECT_EQ(c->Receive().value().json, (Json{{"success", true}, {"data", {{"ready", false}}}}));
  ASSERT_TRUE(c->SendRaw(std::string(65524, ' ') + sep));
  EXPECT_FALSE(c->Receive());
  EXPECT_TRUE(Eventually([&] { return LogHas("channel closed unexpectedly (token too long)"); }, 5s));

  EXPECT_TRUE(Connect()->Call("check_master_key", std::nullopt));
}

TEST_F(SignInTest, StopEndsConnectedAndWaitingClientsInTime) {
  Provision("approved");  // no session will ever come up
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Socket()); }, 20s)) << ServiceLog();
  auto idle = Connect();
  ASSERT_TRUE(idle && idle->Call("check_master_key", std::nullopt));
  std::string waiterOut;
  std::jthread waiter([&] { RunCommand({PLENX_SIGNIN_BIN, "--socket", Socket(), "set_connected", "true"}, &waiterOut); });
  ASSERT_TRUE(Eventually([&] { return LogHas("===== setconnected!!!! true"); }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  waiter.join();
  EXPECT_FALSE(idle->Receive());
  EXPECT_TRUE(LogHas("[ipcThread] stopped"));
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

// The directory answers: users the simulator knows sign in with the record
// fresh from the cloud, and its refusals and statuses come back as codes.
TEST_F(SignInTest, DirectoryUsersSignInOnlineAndRefusalsKeepTheirCodes) {
  SetUpDevice("approved", "approved");
  std::string users = "[";
  for (const auto& [id, name, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"u-alice", "alice", "Active"},
           {"u-dora", "dora", "Disabled"},
           {"u-sam", "sam", "Staged"},
           {"u-pat", "pat", "PasswordPending"},
           {"u-exp", "exp", "PasswordExpired"},
           {"u-low", "low", "active"},
           {"u-mal", "mal", "Active"}}) {
    users += (users.size() > 1 ? "," : "") + core::json::Dump(Json{{"id", id}, {"username", name},
                                                                 {"password", kPassword}, {"userStatus", status},
                                                                 {"privilege", "general"}});
  }
  Http(control_, "POST", "/users", users + "]");
  Http(control_, "POST", "/users/forbid", R"({"id":"mal"})");
  // Each of them is an ordinary local account (alice is the fixture's).
  {
    std::ofstream passwd(tmp_ / "accounts/etc/passwd", std::ios::app);
    uid_t uid = 1100;
    for (const char* name : {"dora", "sam", "pat", "exp", "low", "mal"})
      passwd << name << ":x:" << uid << ":" << uid << "::/home/" << name << ":/bin/bash\n", ++uid;
  }
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 20s)) << ServiceLog();

  const struct {
    const char* user;
    const char* password;
    int code;
  } rows[] = {
      {"alice", kPassword, 0}, {"alice", "not it", 3}, {"ALICE", kPassword, 5}, {"Guest", kPassword, 5},
      {"mal", kPassword, 5},   {"nobody", kPassword, 5}, {"dora", kPassword, 8}, {"sam", kPassword, 9},
      {"pat", kPassword, 10},  {"exp", kPassword, 11},   {"low", kPassword, 7},
  };
  for (const auto& r : rows) {
    std::string out;
    EXPECT_EQ(SignIn({"auth", r.user, "--password-stdin"}, &out, r.password), r.code) << r.user << "\n" << out;
  }
  // Every answer came from the directory; "Guest", "ALICE" and "nobody" (no
  // local account of that exact name) were never asked for.
  EXPECT_FALSE(LogHas("fallback to get db user data")) << ServiceLog();
  const std::string asked = core::json::Dump(Received("user"));
  EXPECT_NE(asked.find(R"("mal")"), std::string::npos) << asked;
  for (const char* never : {R"("nobody")", R"("Guest")", R"("ALICE")"})
    EXPECT_EQ(asked.find(never), std::string::npos) << never << "\n" << asked;
  EXPECT_FALSE(LogHas(kPassword));
  EXPECT_EQ(StopAgent(), 0);
}

// The real agent upgrades a store written before records kept their
// confirmation time, and bounds offline sign-ins by the data folder's
// `offline_days`. The agent's clock is the system's, so the record's age is
// set in the file.
TEST_F(SignInTest, OfflineSignInsEndTheSetDaysAfterTheDirectoryLastConfirmed) {
  SetUpDevice("approved", "approved");
  Http(control_, "POST", "/users",
       core::json::Dump(Json::array({Json{{"id", "u-alice"}, {"username", "alice"}, {"password", kPassword},
                                          {"userStatus", "Active"}, {"privilege", "general"}}})));
  const std::string store = Data() + "/data/verifier.db";
  std::filesystem::create_directories(Data() + "/data");
  {
    SQLite::Database old(store, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
        "display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, "
        "srp_salt TEXT NOT NULL, user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, "
        "privilege TEXT, version INTEGER)");
  }
  Put(Data() + "/verifierdb_version", "2");
  Put(Data() + "/offline_days", "2\n");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 20s)) << ServiceLog();
  EXPECT_EQ(Slurp(Data() + "/verifierdb_version"), "3");
  auto confirmedAt = [&]() -> int64_t {
    SQLite::Database db(store, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT confirmed_at FROM user_table WHERE userid = 'u-alice'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  };
  ASSERT_TRUE(Eventually([&] { return confirmedAt() > 0; }, 20s)) << ServiceLog();
  EXPECT_LE(std::abs(confirmedAt() - core::NowUnix()), 60);  // the synchronisation's answer

  Http(control_, "POST", "/mute", R"({"channel":"user"})");
  auto confirmedDaysAgo = [&](int64_t seconds) {
    SQLite::Database db(store, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "UPDATE user_table SET confirmed_at = ? WHERE userid = 'u-alice'");
    q.bind(1, core::NowUnix() - seconds);
    q.exec();
  };
  const struct {
    int64_t age;
    int code;
  } rows[] = {{1 * 86400, 0}, {3 * 86400, 6}, {2 * 86400 - 60, 0}};
  for (const auto& r : rows) {
    confirmedDaysAgo(r.age);
    std::string out;
    EXPECT_EQ(SignIn({"auth", "alice", "--password-stdin"}, &out), r.code) << r.age << "\n" << out;
    if (r.code != 0) {
      auto answers = Answers(out);
      ASSERT_FALSE(answers.empty()) << out;
      EXPECT_EQ(answers[0]["error"]["reason"], "stored record older than 2 days, the directory could not be reached");
    }
  }
  EXPECT_TRUE(LogHas("fallback to get db user data"));
  // The line is written once the answer is on its way.
  EXPECT_TRUE(Eventually([&] {
    return LogCount("Refused directory password for alice (uid 0 caller): stored record older than 2 days, the "
                    "directory could not be reached") == 1;
  }, 5s)) << ServiceLog();
  EXPECT_EQ(StopAgent(), 0);
}

// A password proved through the socket is the shared store's last sign-in,
// whether the directory answered or the stored record did.
TEST_F(SignInTest, DirectorySignInsAreTheStoredLastSignInOnlineAndOffline) {
  SetUpDevice("approved", "approved");
  Http(control_, "POST", "/users",
       core::json::Dump(Json::array({Json{{"id", "u-alice"}, {"username", "alice"}, {"password", kPassword},
                                          {"userStatus", "Active"}, {"privilege", "general"}}})));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 20s)) << ServiceLog();
  const std::string store = Data() + "/random.db";
  auto lastLogin = [&]() -> int64_t {
    SQLite::Database db(store, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT last_login FROM user WHERE userid = 'u-alice'");
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  };
  const auto tool = [&](std::string* out) {
    return RunCommand({PLENX_STATUS_BIN, "user", "alice"}, out, Env());
  };
  std::string out;
  ASSERT_TRUE(Eventually([&] { return lastLogin() == 0; }, 20s)) << ServiceLog();
  ASSERT_EQ(tool(&out), 0) << out;
  EXPECT_NE(out.find("Last sign-in:    never\n"), std::string::npos) << out;

  const int64_t t0 = core::NowUnix();
  EXPECT_EQ(SignIn({"auth", "alice", "--password-stdin"}, &out, "not it"), 3) << out;
  EXPECT_EQ(lastLogin(), 0) << "a wrong password is no sign-in";
  EXPECT_EQ(SignIn({"auth", "alice", "--password-stdin"}, &out), 0) << out;
  EXPECT_FALSE(LogHas("fallback to get db user data")) << "not the directory's answer";
  const int64_t online = lastLogin();
  EXPECT_GE(online, t0);
  EXPECT_LE(online, core::NowUnix());
  ASSERT_EQ(tool(&out), 0) << out;
  EXPECT_NE(out.find(fmt::format("Last sign-in:    {:%Y-%m-%d %H:%M:%S} UTC\n", fmt::gmtime(static_cast<std::time_t>(online)))),
            std::string::npos)
      << out;

  // From the stored record: over the value the other writer left. The
  // directory's answer of a moment ago would serve a sign-in for 3 s.
  Http(control_, "POST", "/mute", R"({"channel":"user"})");
  std::this_thread::sleep_for(3500ms);
  {
    SQLite::Database db(store, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("UPDATE user SET last_login = 5 WHERE userid = 'u-alice'");
  }
  const int64_t t1 = core::NowUnix();
  EXPECT_EQ(SignIn({"auth", "alice", "--password-stdin"}, &out), 0) << out;
  EXPECT_TRUE(LogHas("fallback to get db user data")) << ServiceLog();
  EXPECT_GE(lastLogin(), t1);
  EXPECT_EQ(StopAgent(), 0);
}

// "set_connected false" ends the session and keeps the agent off the cloud
// until "true" lets it dial again.
TEST_F(SignInTest, SetConnectedFalseHoldsTheSessionDownUntilTrue) {
  SetUpDevice("approved", "approved");
  StartAgent();
  const auto accepted = [&] { return JsonInt(Http(control_, "GET", "/connections"), "accepted"); };
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 20s)) << ServiceLog();
  const long before = accepted();
  std::string out;
  ASSERT_EQ(SignIn({"set_connected", "false"}, &out), 0) << out;
  EXPECT_EQ(Answers(out).at(0)["success"], true);
  // Several back-off periods pass (units of 100 ms here) without a dial.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(accepted(), before);
  EXPECT_FALSE(Connected());
  ASSERT_EQ(SignIn({"set_connected", "true"}, &out), 0) << out;
  EXPECT_GT(accepted(), before);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace testsupport
