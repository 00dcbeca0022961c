// Directory synchronisation against real stores, a private accounts tree
// changed by the real shadow-utils, and a utmp file whose signed-in users
// are live child processes.
#include "handler/user.h"

#include <signal.h>
#include <sys/wait.h>
#include <utmpx.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "crypto/protector.h"
#include "db/db.h"
#include "handler/notify_device.h"
#include "handler/user_change.h"
#include "handler/user_internal.h"
#include "login_manager/login_manager.h"
#include "pam/managed_list.h"
#include "quit_manager/quit_manager.h"
#include "test_support/processes.h"
#include "test_support/test_support.h"
#include "user/platform/platform.h"
#include "user/testing/fake_users.h"
#include "user/user.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"
#include "websocket/testing/memory_connection.h"


namespace handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using user::context::UserCtx;

core::json::Json rec(const std::string& id, const std::string& name, const std::string& status = "Active",
                     const std::string& privilege = "general", const std::string& verifier = "v1") {
  return {{"id", id},           {"username", name},     {"displayName", name + " Full"},
          {"hashType", "sha256"}, {"hashMeta", ""},      {"srpVerifier", verifier},
          {"srpSalt", "0a0b"},    {"userStatus", status}, {"privilege", privilege},
          {"version", 3}};
}

core::json::Json answer(std::vector<core::json::Json> users, std::vector<std::string> notFound = {},
                        std::vector<std::string> forbidden = {}, const std::string& idType = "ID") {
  return {{"notFound", notFound}, {"forbidden", forbidden}, {"users", users}, {"idType", idType}};
}

UserCtx stored(const std::string& id, const std::string& name, const std::string& verifier = "v1") {
  UserCtx c;
  c.UserID = id;
  c.Username = name;
  c.DisplayName = name + " Full";
  c.HashType = "sha256";
  c.SrpVerifier = verifier;
  c.SrpSalt = "0a0b";
  c.UserStatus = "Active";
  c.Privilege = "general";
  c.Version = 2;
  return c;
}

struct AccountState {
  bool enabled = true;
  bool admin = false;
  bool operator==(const AccountState&) const = default;
};

class SyncTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    CaptureLog();
    accounts_ = UseAccountsRoot();
    fs::create_directories(accounts_ / "home");
    testsupport::PutAccountFiles(
        accounts_,
        {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                   "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                   "zezazezuvodezo:x:999:999::/nonexistent:/usr/sbin/nologin\n"
                   "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
                   "bob:x:1002:100:Bob:/home/bob:/bin/bash\n"
                   "carol:x:1003:100:Carol:/home/carol:/bin/bash\n"
                   "dave:x:1004:100::/home/dave:/bin/bash\n"
                   "erin:x:1005:100::/home/erin:/bin/bash\n"
                   "frank:x:1006:100::/home/frank:/bin/bash\n"
                   "guest:x:1010:100::/home/guest:/bin/bash\n",
         .shadow = "root:*:19000:0:99999:7:::\n"
                   "daemon:*:19000:0:99999:7:::\n"
                   "zezazezuvodezo:*:19000:0:99999:7:::\n"
                   "alice:$6$x$y:19000:0:99999:7:::\n"
                   "bob:$6$x$y:19000:0:99999:7:::\n"
                   "carol:!$6$x$y:19000:0:99999:7::1:\n"
                   "dave:$6$x$y:19000:0:99999:7:::\n"
                   "erin:$6$x$y:19000:0:99999:7:::\n"
                   "frank:$6$x$y:19000:0:99999:7:::\n"
                   "guest:$6$x$y:19000:0:99999:7:::\n",
         .group = "root:x:0:\nsudo:x:27:alice\nusers:x:100:\nalice:x:1001:\nzezazezuvodezo:x:999:\n",
         .gshadow = "root:*::\nsudo:*::alice\nusers:*::\nalice:!::\nzezazezuvodezo:!::\n"});
    testsupport::Put(root_ / "utmp", "");
    ResetAccountChangesForTest(20ms);

    ASSERT_TRUE(db::VerifierDb().InitWithPath(key_, (data_ / "verifier.db").string()));
    ASSERT_TRUE(db::RandomDb().InitWithPath((data_ / "random.db").string()));
    ASSERT_TRUE(db::ActivityDb().InitWithPath((data_ / "activity.db").string()));
    websocket::Conversation().Reset();
    websocket::Conversation().SetConn(conn_);
    // The send worker's part: queued envelopes reach the connection.
    sender_ = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) (void)websocket::Conversation().SendResponse();
    });
  }
  void TearDown() override {
    ResetAccountChangesForTest();
    sender_.request_stop();
    (void)websocket::Conversation().BufferResponse("stop", core::json::Json::object());
    sender_.join();
    sessions_.clear();
  }

  void store(const std::vector<UserCtx>& users) {
    ASSERT_TRUE(db::VerifierDb().Insert(users));
    for (const auto& u : users) {
      db::RandomDbUserCtx row{u.UserID, u.Username, u.DisplayName, false, u.HashType, u.HashMeta, 0};
      ASSERT_TRUE(db::RandomDb().InsertUser(std::span(&row, 1)));
    }
  }

  // A live process of the account in utmp stands for a signed-in user.
  void signIn(const std::string& name) {
    // The account's uid from the fixture's passwd (name:x:uid:...).
    std::istringstream passwd(testsupport::Slurp(accounts_ / "etc/passwd"));
    uid_t uid = 0;
    for (std::string line; std::getline(passwd, line);)
      if (line.starts_with(name + ":x:")) uid = static_cast<uid_t>(std::stoul(line.substr(name.size() + 3)));
    ASSERT_NE(uid, 0u) << name;
    sessions_.emplace_back(name, std::make_unique<testsupport::SignedInSession>(root_ / "utmp", name, uid,
                                                                                int(sessions_.size()) + 10));
  }

  // Names whose session process was ended (and reaped).
  std::set<std::string> signedOut() {
    std::set<std::string> out;
    for (auto& [name, session] : sessions_) {
      if (testsupport::Eventually([&] { return session->Ended(); }, 200ms, 4ms)) out.insert(name);
    }
    return out;
  }

  std::map<std::string, AccountState> accounts() {
    std::map<std::string, AccountState> out;
    auto names = user::List();
    EXPECT_TRUE(names);
    for (const auto& n : names.value_or(std::vector<std::string>{})) {
      out[n] = AccountState{user::GetEnabled(n).value_or(false),
                            user::GetPrivilege(n).value_or("") == "administrator"};
    }
    return out;
  }

  std::set<std::string> storedIDs() {
    std::set<std::string> out;
    auto users = db::VerifierDb().ListUsers();
    EXPECT_TRUE(users);
    for (const auto& u : users.value_or(std::vector<UserCtx>{})) {
      auto row = db::RandomDb().GetUser(u.UserID, "");
      EXPECT_TRUE(row) << "random-key store lacks " << u.UserID;
      out.insert(u.UserID + ":" + u.Username);
    }
    return out;
  }

  // The list of directory accounts as its lines ("" alone when empty,
  // "(no list)" when never written); a list is always readable by all.
  std::set<std::string> listed() {
    const fs::path list = data_ / "managed_accounts";
    if (!fs::exists(list)) return {"(no list)"};
    EXPECT_EQ(testsupport::ModeOf(list), 0644u);
    const std::string text = testsupport::Slurp(list);
    if (text.empty()) return {""};
    EXPECT_EQ(text.back(), '\n');
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
  }

  // Events as "event(arg0,arg1)" without the host name argument.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto l = db::ActivityDb().ListActivityCache(100);
    EXPECT_TRUE(l);
    for (const auto& e : l.value_or(std::vector<db::ActivityCtx>{})) {
      std::string s = e.Event + "(";
      const auto args = e.DisplayArgs.value_or(std::vector<std::string>{});
      for (size_t i = 0; i + 1 < args.size(); ++i) s += (i ? "," : "") + args[i];
      out.push_back(s + ")");
    }
    return out;
  }

  // Queries the agent sent on "user", as "idType:id@version ...".
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    while (auto frame = conn_->NextWritten(300ms)) {
      auto env = core::json::Parse(frame->data).value();
      if (env["channel"] != "user") continue;
      std::string q = env["data"]["idType"].get<std::string>() + ":";
      for (const auto& u : env["data"]["users"])
        q += u["id"].get<std::string>() + "@" + std::to_string(u["version"].get<int64_t>()) + " ";
      out.push_back(q);
    }
    return out;
  }

  fs::path accounts_;
  testing_users::ScopedUsers bind_{&user::platform::Default()};
  testsupport::ScopedEnv utmp_{"PLENX_UTMP", (root_ / "utmp").string()};
  crypto::Protector key_;
  std::shared_ptr<websocket::MemoryConnection> conn_ = std::make_shared<websocket::MemoryConnection>();
  std::vector<std::pair<std::string, std::unique_ptr<testsupport::SignedInSession>>> sessions_;
  std::jthread sender_;
};

// One answer (or several, in order) applied by Handle, and what it leaves.
struct SyncCase {
  const char* name;
  std::vector<UserCtx> before;             // stored users
  std::vector<std::string> sessions;       // signed-in users
  std::vector<core::json::Json> answers;   // "user" payloads, applied in order
  std::set<std::string> wantStored;        // "id:name" in both stores
  std::map<std::string, AccountState> wantChanged;  // accounts other than as set up
  std::vector<std::string> wantEvents;
  std::set<std::string> wantSignedOut;
  // Lines of the list of directory accounts; "" alone for an empty list.
  std::set<std::string> wantListed;
};
// Listed by its name, not as the bytes of the case.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

const std::map<std::string, AccountState> kInitial = {
    {"alice", {true, true}}, {"bob", {true, false}},  {"carol", {false, false}}, {"dave", {true, false}},
    {"erin", {true, false}}, {"frank", {true, false}}, {"guest", {true, false}}};

class HandleTable : public SyncTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(HandleTable, AppliesTheAnswer) {
  const auto& tc = GetParam();
  store(tc.before);
  for (const auto& s : tc.sessions) signIn(s);
  User h;
  for (const auto& a : tc.answers) {
    h.Handle(a);
    WaitForAccountChanges();
  }

  EXPECT_EQ(storedIDs(), tc.wantStored);
  auto want = kInitial;
  for (const auto& [name, state] : tc.wantChanged) {
    if (name.starts_with("-")) {
      want.erase(name.substr(1));
    } else {
      want[name] = state;
    }
  }
  EXPECT_EQ(accounts(), want);
  EXPECT_EQ(events(), tc.wantEvents) << LogText();
  EXPECT_EQ(signedOut(), tc.wantSignedOut);
  EXPECT_EQ(listed(), tc.wantListed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleTable,
    ::testing::Values(
        SyncCase{"ReservedNameIsNeverStoredOrChanged", {}, {}, {answer({rec("u-g", "GUEST", "Disabled")})}, {}, {}, {}, {}, {""}},
        SyncCase{"UnknownIdInNotFoundChangesNothing", {stored("u-b", "bob")}, {"bob"},
                 {answer({}, {"u-nobody"})}, {"u-b:bob"}, {}, {}, {}, {"bob"}},
        SyncCase{"RefusedSignedInUserIsSignedOutDisabledAndDropped",
                 {stored("u-b", "bob"), stored("u-d", "dave")}, {"bob"},
                 {answer({}, {}, {"u-b"})}, {"u-d:dave"}, {{"bob", {false, false}}},
                 {"user_signed_out(bob)", "user_disabled(bob)"}, {"bob"}, {"dave"}},
        SyncCase{"RefusedByNameUsesTheStoredName", {stored("u-b", "bob")}, {},
                 {answer({}, {"BOB"}, {}, "Username")}, {}, {{"bob", {false, false}}},
                 // This platform reports a sign-out without a session as done.
                 {"user_signed_out(bob)", "user_disabled(bob)"}, {}, {""}},
        SyncCase{"LetterCaseOnlyRenameIsNoRename", {stored("u-d", "dave")}, {"dave"},
                 {answer({rec("u-d", "Dave")})}, {"u-d:Dave"}, {}, {}, {}, {"dave"}},
        // The holder's rows follow it, so that its next record finds it.
        SyncCase{"RenameOntoAManagedNameMovesTheHolderAside", {stored("u-e", "erin"), stored("u-f", "frank")},
                 {"erin"}, {answer({rec("u-e", "frank")})}, {"u-e:frank", "u-f:frank-1"},
                 {{"-erin", {}}, {"frank-1", {true, false}}},
                 {"user_renamed(erin,frank)"}, {"erin"}, {"frank", "frank-1"}},
        // Rules keyed by name would hand the local account's rights over.
        SyncCase{"RenameOntoAnUnmanagedAccountIsRefused", {stored("u-e", "erin")}, {"erin"},
                 {answer({rec("u-e", "frank")}), answer({rec("u-e", "frank")})}, {"u-e:erin"}, {},
                 {"user_change_refused(frank,the name belongs to a local account the directory does not manage)"},
                 {}, {"erin"}},
        SyncCase{"SecondRecordOfOneIdIsRefused", {stored("u-a", "alice")}, {},
                 {answer({rec("u-a", "alice", "Active", "administrator"), rec("u-a", "bob")})}, {"u-a:alice"}, {},
                 {}, {}, {"alice"}},
        SyncCase{"RepeatedDisabledSignsOutEveryTimeDisablesOnce", {stored("u-b", "bob")}, {"bob", "bob"},
                 {answer({rec("u-b", "bob", "Disabled")}), answer({rec("u-b", "bob", "Disabled")})},
                 {"u-b:bob"}, {{"bob", {false, false}}},
                 {"user_signed_out(bob)", "user_disabled(bob)", "user_signed_out(bob)"}, {"bob"}, {"bob"}},
        SyncCase{"SudoForAnAdministratorSignsOutAndLowers", {stored("u-a", "alice")}, {"alice"},
                 {answer({rec("u-a", "alice", "Active", "sudo")})}, {"u-a:alice"}, {{"alice", {true, false}}},
                 {"user_privilege_changed(alice,admin,admin (password required sudo))"}, {"alice"}, {"alice"}},
        SyncCase{"NewUserWithoutAccountIsOnlyStored", {}, {}, {answer({rec("u-z", "zoe")})}, {"u-z:zoe"}, {}, {}, {}, {""}},
        SyncCase{"NewUserTakesOverADisabledAccount", {}, {}, {answer({rec("u-c", "carol")})}, {"u-c:carol"},
                 {{"carol", {true, false}}}, {"user_enabled(carol)"}, {}, {"carol"}},
        SyncCase{"ChangedVerifierSignsOut", {stored("u-d", "dave")}, {"dave"},
                 {answer({rec("u-d", "dave", "Active", "general", "v2")})}, {"u-d:dave"}, {},
                 {"user_signed_out(dave)"}, {"dave"}, {"dave"}},
        SyncCase{"UndecodablePayloadChangesNothing", {stored("u-b", "bob")}, {"bob"},
                 // The second envelope had no data.
                 {core::json::Json::parse(R"({"users":"not a list"})"),
                  core::json::Json(core::json::Json::value_t::discarded)},
                 {"u-b:bob"}, {}, {}, {}, {"(no list)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTest, AnswerCompletesWaitingSignInsOnlyForNamedUsers) {
  utils::GlobalWatcher().Set(utils::WebsocketConnected);
  auto ask = [](std::string name) {
    return std::async(std::launch::async, [name] { return login_manager::LoginManager().Request(name, 3s); });
  };
  auto guest = ask("guest"), refused = ask("Yves"), unknownId = ask("u-nobody"), zoe = ask("ZOE");
  auto q = queries();
  ASSERT_EQ(q.size(), 4u);
  User h;
  h.Handle(answer({rec("u-g", "Guest"), rec("u-z", "zoe")}, {"yves"}, {}, "Username"));
  h.Handle(answer({}, {"u-nobody"}));

  auto g = guest.get();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->UserID, "u-g");
  auto y = refused.get();
  ASSERT_FALSE(y);
  EXPECT_TRUE(core::Is(y.error(), login_manager::ErrorUserForbidden()));
  auto z = zoe.get();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->SrpVerifier, "v1");
  // The store already holds the record when the sign-in wakes up.
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-z:zoe"}));
  // An ID the store does not know names nobody: that request times out.
  auto n = unknownId.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), login_manager::ErrorRequestTimeout()));
}

TEST_F(SyncTest, OneFailingRecordFailsAloneAndTheRestIsStored) {
  // Another connection makes the verifier store refuse one record.
  {
    SQLite::Database other((data_ / "verifier.db").string(), SQLite::OPEN_READWRITE);
    other.exec("CREATE TRIGGER refuse BEFORE INSERT ON user_table WHEN NEW.userid = 'u-bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  User h;
  h.Handle(answer({rec("u-a", "alice", "Active", "administrator"), rec("u-bad", "dave"), rec("u-z", "zoe")}));
  WaitForAccountChanges();
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-a:alice", "u-z:zoe"}));
  EXPECT_NE(LogText().find("fail to insert into verifier db"), std::string::npos);
  // The failed record went no further: dave's account is untouched.
  EXPECT_EQ(accounts(), kInitial);
}

TEST_F(SyncTest, LocalSyncRunsRemotelyForANewAccountThenLocally) {
  // An account no earlier synchronisation of this process has seen.
  static int round = 0;
  const std::string ned = "ned" + std::to_string(++round);
  std::ofstream(accounts_ / "etc/passwd", std::ios::app) << ned << ":x:1020:100::/home/ned:/bin/bash\n";
  std::ofstream(accounts_ / "etc/shadow", std::ios::app) << ned << ":$6$x$y:19000:0:99999:7:::\n";
  store({stored("u-b", "bob"), stored("u-x", "xavier")});  // xavier's account was deleted by hand
  ASSERT_TRUE(SyncUser(websocket::Conversation(), true));
  // xavier's rows stay until the directory's record says where the account
  // went: nowhere, so they go then.
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-b:bob", "u-x:xavier"}));
  EXPECT_EQ(queries(), (std::vector<std::string>{
                           "ID:u-b@2 u-x@2 ", "Username:alice@0 carol@0 dave@0 erin@0 frank@0 " + ned + "@0 "}));
  User().Handle(answer({rec("u-x", "xavier")}));
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-b:bob"}));

  // Nothing new since: local mode pushes the stored record onto the account.
  ASSERT_TRUE(SyncUser(websocket::Conversation(), true));
  EXPECT_TRUE(queries().empty());
  EXPECT_EQ(user::GetEnabled("bob").value_or(false), true);
  auto passwd = testsupport::Slurp(accounts_ / "etc/passwd");
  EXPECT_NE(passwd.find("bob:x:1002:100:bob Full:"), std::string::npos) << passwd;
  EXPECT_TRUE(events().empty());
}

// A full synchronisation rebuilds the list from the stores and the accounts
// as they are now, also after changes made by hand; the PAM module reads
// back exactly the names written, odd bytes included.
TEST_F(SyncTest, FullSynchronisationRewritesTheListFromAccountsAsTheyAre) {
  const std::string odd = "jos\xc3\xa9 x";
  std::ofstream(accounts_ / "etc/passwd", std::ios::app) << odd << ":x:1021:100::/home/j:/bin/bash\n";
  std::ofstream(accounts_ / "etc/shadow", std::ios::app) << odd << ":$6$x$y:19000:0:99999:7:::\n";
  store({stored("u-b", "BOB"), stored("u-j", "JOS\xc3\xa9 X"), stored("u-x", "xavier")});
  ASSERT_TRUE(SyncUser(websocket::Conversation(), true));
  EXPECT_EQ(listed(), (std::set<std::string>{"bob", odd}));
  const std::string list = (data_ / "managed_accounts").string();
  struct Case {
    std::string user;
    pam::ListAnswer::Kind kind;
  };
  const Case cases[] = {{"bob", pam::ListAnswer::Kind::kListed},     {odd, pam::ListAnswer::Kind::kListed},
                        {"BOB", pam::ListAnswer::Kind::kNotListed},  {"alice", pam::ListAnswer::Kind::kNotListed},
                        {"xavier", pam::ListAnswer::Kind::kNotListed}, {"guest", pam::ListAnswer::Kind::kNotListed}};
  for (const auto& c : cases) EXPECT_EQ(pam::FindInManagedList(list, c.user).kind, c.kind) << c.user;

  // bob's account removed by hand, xavier's made: the next pass says so.
  std::string passwd = testsupport::Slurp(accounts_ / "etc/passwd");
  passwd.erase(passwd.find("bob:x:"), passwd.find('\n', passwd.find("bob:x:")) - passwd.find("bob:x:") + 1);
  passwd += "xavier:x:1022:100::/home/x:/bin/bash\n";
  testsupport::Put(accounts_ / "etc/passwd", passwd, 0644);
  ASSERT_TRUE(SyncUser(websocket::Conversation(), false));
  EXPECT_EQ(listed(), (std::set<std::string>{odd, "xavier"}));
}

TEST_F(SyncTest, ChangeNoticesAskForTheOneUser) {
  store({stored("u-b", "bob")});
  UserChange uc(websocket::Conversation());
  // Stored: by ID with the stored version, even without an account check.
  uc.Handle(core::json::Json::parse(R"({"id":"u-b","username":"whatever","event":"x","meta":"","version":9})"));
  // Not stored but a local account exists: by name.
  uc.Handle(core::json::Json::parse(R"({"id":"u-new","username":"Dave"})"));
  // Not stored and no account, or "guest": nothing.
  uc.Handle(core::json::Json::parse(R"({"id":"u-none","username":"nobody"})"));
  uc.Handle(core::json::Json::parse(R"({"id":"u-g","username":"Guest"})"));
  // A KELVIN SIGN is no k: "fran\u212A" is not the account frank, although
  // Unicode case folding joins them.
  uc.Handle(core::json::Json::parse(R"({"id":"u-k","username":"fran\u212A"})"));
  uc.Handle(core::json::Json::parse(R"({"id":1})"));
  EXPECT_EQ(queries(), (std::vector<std::string>{"ID:u-b@2 ", "Username:Dave@0 "}));
  EXPECT_NE(LogText().find("Fail to parse user change"), std::string::npos);
}

TEST_F(SyncTest, GroupChangeAndFullsyncRunARemoteSynchronisation) {
  store({stored("u-b", "bob")});
  const std::vector<std::string> full = {"ID:u-b@2 ", "Username:alice@0 carol@0 dave@0 erin@0 frank@0 "};
  GroupChange gc(websocket::Conversation());
  gc.Handle(core::json::Json::parse(R"({"event":"member_added","meta":"","version":1})"));
  EXPECT_EQ(queries(), full);
  NotifyDevice nd(websocket::Conversation());
  nd.Handle(core::json::Json::parse(R"({"action":"FULLSYNC"})"));
  EXPECT_TRUE(queries().empty());
  nd.Handle(core::json::Json::parse(R"({"action":"fullsync"})"));
  EXPECT_EQ(queries(), full);
  gc.Handle(core::json::Json::parse("[]"));
  EXPECT_TRUE(queries().empty());
  EXPECT_NE(LogText().find("Fail to parse group change"), std::string::npos);
}

// A name the account files or name-keyed rules cannot carry safely is
// refused, as a rename and for a new user alike, and nothing changes.
TEST_F(SyncTest, HostileNamesAreRefusedAndNothingChanges) {
  store({stored("u-e", "erin")});
  const std::string passwd = testsupport::Slurp(accounts_ / "etc/passwd");
  User h;
  const std::vector<std::string> hostile = {"0",    "1000", "..",        "#0",  "a:b", std::string(33, 'a'),
                                            "Bob2", "eve\nroot", "-rf", ""};
  for (const std::string& name : hostile) {
    h.Handle(answer({rec("u-e", name), rec("u-new", name)}));
    WaitForAccountChanges();
    EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-e:erin"})) << name;
    EXPECT_EQ(testsupport::Slurp(accounts_ / "etc/passwd"), passwd) << name;
    EXPECT_NE(LogText().find("Refused the directory's record of user u-new"), std::string::npos) << name;
  }
  // A case-only difference from the account is no rename and no refusal.
  h.Handle(answer({rec("u-e", "ERIN")}));
  WaitForAccountChanges();
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-e:ERIN"}));
  EXPECT_NE(testsupport::Slurp(accounts_ / "etc/passwd").find("\nerin:x:1005:100:ERIN Full:"), std::string::npos);
  // One error event per refused name and user, however often it comes.
  h.Handle(answer({rec("u-new", "0")}));
  auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "user_change_refused(0,not a valid local account name)"), 2);
}

// A rename onto a name no managed account holds, a system account's too,
// cannot land: it is refused before anyone is signed out, once, and not
// tried again until the directory changes the record.
TEST_F(SyncTest, RenameOntoAnUnmanagedNameSignsNobodyOutAndIsRefusedOnce) {
  const std::string target = "daemon";
  store({stored("u-e", "erin")});
  signIn("erin");
  User h;
  for (int i = 0; i < 3; ++i) {
    h.Handle(answer({rec("u-e", target)}));
    WaitForAccountChanges();
  }
  std::this_thread::sleep_for(100ms);  // five first retries' worth
  EXPECT_FALSE(sessions_.back().second->Ended()) << "signed out for a rename that cannot land";
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-e:erin"}));
  EXPECT_NE(testsupport::Slurp(accounts_ / "etc/passwd").find("\nerin:x:1005:100:" + target + " Full:"),
            std::string::npos)
      << "the rest of the record did not land";
  EXPECT_NE(testsupport::Slurp(accounts_ / "etc/passwd").find("\ndaemon:x:1:1:daemon:"), std::string::npos);
  const std::string log = LogText();
  const std::string line = "Refused the directory's record of user u-e named '" + target + "'";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "refused more than once";
  EXPECT_EQ(log.find("Logout user: 'erin'"), std::string::npos);
  EXPECT_EQ(log.find("User rename from erin"), std::string::npos);
  for (const auto& q : queries()) EXPECT_EQ(q.find("u-e@"), std::string::npos) << "retried: " << q;
  auto ev = events();
  EXPECT_EQ(ev, (std::vector<std::string>{"user_change_refused(" + target +
                                          ",the name belongs to a local account the directory does not manage)"}));

  // A changed record is decided again: still refused, one more line.
  auto changed = rec("u-e", target);
  changed["version"] = 4;
  h.Handle(answer({changed}));
  WaitForAccountChanges();
  const std::string after = LogText();
  EXPECT_NE(after.find(line, log.rfind(line) + 1), std::string::npos);
  EXPECT_FALSE(sessions_.back().second->Ended());
}

// A stand-in usermod that fails a rename the way the real one does while
// the user has a process, as long as the flag file "busy" exists.
class BusyAccountTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    fs::create_directories(tools_);
    testsupport::Put(tools_ / "usermod",
                     "#!/bin/sh\n"
                     "case \" $* \" in *\" -l \"*) if [ -e \"$(dirname \"$0\")/busy\" ]; then\n"
                     "  echo \"usermod: user erin is currently used by process 4242\"; exit 8; fi;; esac\n"
                     "case \" $* \" in *\" -G \"*) if [ -e \"$(dirname \"$0\")/groups-broken\" ]; then\n"
                     "  echo \"usermod: group sudo is damaged\"; exit 6; fi;; esac\n"
                     "exec /usr/sbin/usermod \"$@\"\n");
    fs::permissions(tools_ / "usermod", fs::perms::owner_all);
  }
  void SetBusy(bool on) {
    if (on) {
      testsupport::Put(tools_ / "busy", "");
    } else {
      fs::remove(tools_ / "busy");
    }
  }
  fs::path tools_ = root_ / "tools";
  testsupport::ScopedEnv toolsEnv_{"PLENX_ACCOUNT_TOOLS", (root_ / "tools").string()};
};

// A rename the user's processes block: what landed stays (the rows say
// what the account is), the rename is retried, and a retry of the same
// record signs nobody out again; a changed record may, once.
TEST_F(BusyAccountTest, BlockedRenameKeepsWhatLandedAndSignsOutOncePerChange) {
  store({stored("u-e", "erin")});
  SetBusy(true);
  signIn("erin");
  User h;
  auto v3 = rec("u-e", "zed", "Disabled", "administrator");
  h.Handle(answer({v3}));
  WaitForAccountChanges();
  EXPECT_TRUE(sessions_[0].second->Ended());
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-e:erin"}));
  auto acc = accounts();
  EXPECT_EQ(acc.count("zed"), 0u);
  EXPECT_EQ(acc["erin"], (AccountState{false, true}));
  {
    auto row = db::VerifierDb().GetByUserID("u-e");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->UserStatus, "Disabled") << "the store says Active while the account is locked";
    EXPECT_EQ(row->Version, 3);
  }
  auto q = queries();
  // Asked with the version stored before, so that the directory sends it.
  EXPECT_NE(std::find(q.begin(), q.end(), "ID:u-e@2 "), q.end()) << LogText();

  // The retry's answer: the same record. The process that came since stays.
  signIn("erin");
  h.Handle(answer({v3}));
  WaitForAccountChanges();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sessions_[1].second->Ended()) << "a retry signed the user out again";

  // The directory changed the record: one more sign-out.
  auto v4 = v3;
  v4["version"] = 4;
  h.Handle(answer({v4}));
  WaitForAccountChanges();
  EXPECT_TRUE(testsupport::Eventually([&] { return sessions_[1].second->Ended(); }, 500ms, 5ms));

  // Once the processes are gone the retry lands, without a sign-out.
  SetBusy(false);
  signIn("erin");
  h.Handle(answer({v4}));
  WaitForAccountChanges();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sessions_[2].second->Ended());
  EXPECT_EQ(storedIDs(), (std::set<std::string>{"u-e:zed"}));
  acc = accounts();
  EXPECT_EQ(acc.count("erin"), 0u);
  EXPECT_EQ(acc["zed"], (AccountState{false, true}));
  auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "user_signed_out(erin)"), 2) << LogText();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "user_renamed(erin,zed)"), 1);
  // What leaving the directory will list.
  EXPECT_EQ(quit_manager::ChangedAccounts(),
            std::vector<std::string>{"zed: renamed from erin, made administrator, disabled"});
  // Landed: no more questions.
  (void)queries();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(queries().empty());
}

// A user the directory disabled has no process left: not in a session, not
// one that left it (setsid), not one that ignores SIGHUP and SIGTERM.
// A step after the sign-out fails: the rows keep what landed (the account
// is locked: the store must not say "Active"), the directory is asked again
// with the version stored before, and its answer lands without a second
// sign-out.
TEST_F(BusyAccountTest, FailureAfterTheSignOutKeepsTheRecordAndSignsOutOnce) {
  store({stored("u-e", "erin")});
  signIn("erin");
  testsupport::Put(tools_ / "groups-broken", "");
  User h;
  const auto disabledAdmin = rec("u-e", "erin", "Disabled", "administrator");
  h.Handle(answer({disabledAdmin}));
  WaitForAccountChanges();
  EXPECT_TRUE(sessions_[0].second->Ended());
  EXPECT_EQ(accounts()["erin"], (AccountState{false, false}));
  auto row = db::VerifierDb().GetByUserID("u-e");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UserStatus, "Disabled");
  auto q = queries();
  EXPECT_NE(std::find(q.begin(), q.end(), "ID:u-e@2 "), q.end()) << LogText();

  fs::remove(tools_ / "groups-broken");
  signIn("erin");
  h.Handle(answer({disabledAdmin}));
  WaitForAccountChanges();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sessions_[1].second->Ended()) << "the retry signed the user out again";
  EXPECT_EQ(accounts()["erin"], (AccountState{false, true}));
  auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "user_signed_out(erin)"), 1) << LogText();
}

TEST_F(SyncTest, DisableEndsEverySessionAndProcessOfTheUser) {
  testsupport::ScopedEnv grace("PLENX_SIGNOUT_GRACE_MS", "200");
  store({stored("u-d", "dave")});
  signIn("dave");
  signIn("dave");
  const pid_t stubborn = testsupport::SpawnSleeperAs(1004, true, true);
  const pid_t detached = testsupport::SpawnSleeperAs(1004, true);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(detached, 0);
  User().Handle(answer({rec("u-d", "dave", "Disabled")}));
  WaitForAccountChanges();
  for (auto& [name, session] : sessions_) EXPECT_TRUE(session->Ended()) << "a session of " << name << " survived";
  int status = 0;
  ASSERT_EQ(waitpid(stubborn, &status, WNOHANG), stubborn) << "the process ignoring SIGHUP and SIGTERM survived";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_EQ(waitpid(detached, &status, WNOHANG), detached) << "the setsid process survived";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(events(), (std::vector<std::string>{"user_signed_out(dave)", "user_disabled(dave)"}));
  EXPECT_EQ(quit_manager::ChangedAccounts(), std::vector<std::string>{"dave: disabled"});
}

// Records that reach the account worker before it took the first are
// applied once, yet each of them that signs out counts.
TEST_F(SyncTest, MergedDisabledRecordsEachRecordASignOut) {
  store({stored("u-b", "bob")});
  signIn("bob");
  UserCtx disabled = stored("u-b", "bob");
  disabled.UserStatus = "Disabled";
  {
    usersync::AccountSideLock lock;
    for (int i = 0; i < 3; ++i) usersync::Enqueue({.record = disabled, .before = stored("u-b", "bob")});
  }
  WaitForAccountChanges();
  EXPECT_EQ(events(), (std::vector<std::string>{"user_signed_out(bob)", "user_disabled(bob)",
                                                "user_signed_out(bob)", "user_signed_out(bob)"}));
  EXPECT_EQ(signedOut(), std::set<std::string>{"bob"});
}

// The log of a synchronisation never carries the secrets it received.
TEST_F(SyncTest, SecretsNeverReachTheLog) {
  store({stored("u-b", "bob", "0123456789abcdef0123")});
  auto secret = rec("u-b", "bob", "Disabled", "general", "fedcba9876543210fedc");
  secret["srpSalt"] = "5a175a175a175a17";
  secret["totpKey"] = "TOTPKEYSECRETVALUE";
  secret["hashMeta"] = "hash-meta-secret";
  signIn("bob");
  User h;
  h.Handle(answer({secret}));
  WaitForAccountChanges();
  h.Handle(answer({rec("u-n", "newbie")}, {"u-b"}));
  const std::string log = LogText();
  ASSERT_NE(log.find("bob password changed"), std::string::npos) << log;
  for (const char* s : {"fedcba9876543210fedc", "0123456789abcdef0123", "5a175a175a175a17", "TOTPKEYSECRETVALUE",
                        "hash-meta-secret"}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace handler
