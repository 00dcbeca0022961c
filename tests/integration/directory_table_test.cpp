// Directory synchronisation cases with the real agent, one agent per case:
// a fixture accounts root changed by the real shadow-utils, signed-in users
// as live processes in utmp, and the simulator's directory over TLS. Each
// row differs from the others only in data: the directory, the sessions, the
// steps that drive the agent, and what the accounts, both stores, the
// sessions and the cloud's "log" channel show afterwards.
#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_harness.h"
#include "test_support/processes.h"

namespace testsupport {
namespace {

using Json = core::json::Json;

constexpr char kPassword[] = "correct horse";

// One thing done to the running agent. `what` is a control request path of
// the simulator ("/push", "/user-changed", ...) with `arg` as its body, or:
//   "useradd"/"userdel": the real tool on the fixture root, `arg` its
//     arguments after the root (blank-separated);
//   "signin": plenx-signin signs `arg` in with the directory password;
//   "signin-unknown": the same is answered "user unknown";
//   "await-query": the simulator has received a "user" query naming `arg`.
struct Step {
  std::string what, arg;
};

struct TableCase {
  const char* name;
  // Directory users besides the marker: "id" and "username", and only the
  // fields that differ from the defaults (the password, "Active",
  // "general", the display name the fixture account already has).
  std::vector<std::string> directory;
  std::vector<std::string> sessions;  // signed in before the agent starts
  std::string syncPeriod;             // the sync thread's period; "" keeps the default
  std::vector<Step> steps;            // after the session set-up's synchronisation
  std::set<std::string> wantStored;   // "id:name" rows of both stores, besides the marker
  // Accounts other than as set up ("-name": gone), as Accounts() shows them.
  std::map<std::string, std::string> wantChanged;
  std::set<std::string> wantSignedOut;
  std::vector<std::string> wantEvents;  // texts on "log", in order
  std::vector<std::string> wantLog;     // lines the service log shows
  std::vector<std::string> neverAsked;  // ids and names no "user" query carried
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

// The fixture accounts: uid, full name, and the shadow password field and
// expiry (carol is disabled); alice is an administrator (group "sudo").
// "mark" is the marker whose record tells when the agent is done.
struct FixtureAccount {
  const char* name;
  int uid;
  const char* fullName;
  const char* password;
  const char* expire;
};
constexpr FixtureAccount kFixture[] = {
    {"zezazezuvodezo", 1500, "", "!", ""}, {"guest", 1010, "Guest", "$6$x$y", ""},
    {"alice", 1001, "Alice", "$6$x$y", ""}, {"bob", 1002, "Bob", "$6$x$y", ""},
    {"carol", 1003, "Carol", "!$6$x$y", "1"}, {"dave", 1004, "Dave", "$6$x$y", ""},
    {"erin", 1005, "Erin", "$6$x$y", ""},  {"frank", 1006, "Frank", "$6$x$y", ""},
    {"mark", 1009, "Mark", "$6$x$y", ""},
};

std::string Capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Every "event" text in the uploaded batches, oldest first.
void CollectEvents(const Json& j, std::vector<std::string>& out) {
  if (j.is_array()) {
    for (const auto& e : j) CollectEvents(e, out);
  } else if (j.is_object()) {
    // The agent's own first-start event is not the directory's doing.
    if (auto it = j.find("event"); it != j.end() && it->is_string() && !it->get<std::string>().starts_with("Agent on "))
      out.push_back(it->get<std::string>());
    if (auto it = j.find("data"); it != j.end()) CollectEvents(*it, out);
  }
}

class DirectoryTable : public AgentHarness, public ::testing::WithParamInterface<TableCase> {
 protected:
  std::string Root() const { return tmp_ / "accounts"; }

  void MakeFixture() {
    HostTree(tmp_ / "host").MakeMachine();
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n", shadow = "root:*:19000:0:99999:7:::\n";
    for (const auto& a : kFixture) {
      passwd += fmt::format("{}:x:{}:100:{}:/home/{}:/bin/bash\n", a.name, a.uid, a.fullName, a.name);
      shadow += fmt::format("{}:{}:19000:0:99999:7::{}:\n", a.name, a.password, a.expire);
    }
    PutAccountFiles(Root(), {.passwd = passwd,
                             .shadow = shadow,
                             .group = "root:x:0:\nsudo:x:27:alice\nusers:x:100:\n",
                             .gshadow = "root:*::\nsudo:*::alice\nusers:*::\n",
                             .loginDefs = "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n"});
    Put(tmp_ / "utmp", "");
  }

  // name -> "uid enabled|disabled admin|general 'full name'", from the files.
  std::map<std::string, std::string> Accounts() const {
    std::set<std::string> admins;
    std::istringstream group(Slurp(Root() + "/etc/group"));
    for (std::string line; std::getline(group, line);) {
      auto f = AccountFields(line);
      if (f.size() == 4 && f[0] == "sudo") {
        std::istringstream members(f[3]);
        for (std::string m; std::getline(members, m, ',');) admins.insert(m);
      }
    }
    std::map<std::string, bool> enabled;
    const long today = static_cast<long>(std::time(nullptr) / 86400);
    std::istringstream shadow(Slurp(Root() + "/etc/shadow"));
    for (std::string line; std::getline(shadow, line);) {
      auto f = AccountFields(line);
      if (f.size() < 8) continue;
      const bool expired = !f[7].empty() && std::stol(f[7]) <= today;
      enabled[f[0]] = !f[1].starts_with("!") && !expired;
    }
    std::map<std::string, std::string> out;
    std::istringstream passwd(Slurp(Root() + "/etc/passwd"));
    for (std::string line; std::getline(passwd, line);) {
      auto f = AccountFields(line);
      if (f.size() < 5 || f[0] == "root") continue;
      out[f[0]] = fmt::format("{} {} {} '{}'", f[2], enabled[f[0]] ? "enabled" : "disabled",
                              admins.count(f[0]) ? "admin" : "general", f[4].substr(0, f[4].find(',')));
    }
    return out;
  }

  // "id:name" rows of a store's user table.
  std::set<std::string> Rows(const std::string& file, const std::string& table) const {
    std::set<std::string> out;
    SQLite::Database db(Data() + file, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT userid, username FROM " + table);
    while (q.executeStep()) out.insert(q.getColumn(0).getString() + ":" + q.getColumn(1).getString());
    return out;
  }
  std::set<std::string> Verifiers() const { return Rows("/data/verifier.db", "user_table"); }
  std::set<std::string> RandomRows() const { return Rows("/random.db", "user"); }

  // The stored version of the marker; 0 before it is stored.
  int64_t MarkVersion() const {
    try {
      SQLite::Database db(Data() + "/data/verifier.db", SQLite::OPEN_READONLY);
      db.setBusyTimeout(5000);
      SQLite::Statement q(db, "SELECT version FROM user_table WHERE userid = 'u-mark'");
      return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const SQLite::Exception&) {
      return 0;  // the agent has not made the store yet
    }
  }
  int PendingEvents() const {
    SQLite::Database db(Data() + "/activity.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    return db.execAndGet("SELECT count(*) FROM activity_cache").getInt();
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    CollectEvents(Received("log"), out);
    return out;
  }

  std::string Post(const std::string& path, const std::string& body) { return Http(control_, "POST", path, body); }

  // A notice or push reaches the agent only while it is connected.
  void Send(const std::string& path, const std::string& body) {
    ASSERT_TRUE(Eventually([&] { return Post(path, body).find("\"sent\":1") != std::string::npos; }, 10s))
        << path << " " << body;
  }

  void Run(const Step& s) {
    if (s.what == "useradd" || s.what == "userdel") {
      std::vector<std::string> argv{"/usr/sbin/" + s.what, "--prefix", Root()};
      std::istringstream words(s.arg);
      for (std::string w; words >> w;) argv.push_back(w);
      std::string out;
      ASSERT_EQ(RunCommand(argv, &out), 0) << out;
    } else if (s.what == "signin" || s.what == "signin-unknown") {
      // Only a local account signs in; any other name is "user unknown" (5).
      std::string out;
      ASSERT_EQ(RunCommand({PLENX_SIGNIN_BIN, "--socket", Socket(), "--timeout", "20", "auth", s.arg,
                            "--password-stdin"},
                           &out, {}, std::string(kPassword) + "\n"),
                s.what == "signin" ? 0 : 5)
          << out << ServiceLog();
    } else if (s.what == "await-query") {
      ASSERT_TRUE(Eventually([&] { return core::json::Dump(Received("user")).find('"' + s.arg + '"') != std::string::npos; },
                             10s))
          << ServiceLog();
    } else if (s.what == "/user-changed" || s.what == "/group-changed" || s.what == "/push") {
      Send(s.what, s.arg);
    } else {
      ASSERT_NE(Post(s.what, s.arg).find('{'), std::string::npos) << s.what;
    }
  }

  // Everything sent to the agent before has been handled, its accounts
  // included, once a change of the marker's full name, asked for after it on
  // the same connection, has reached the marker's account: the account
  // changes are applied in the order their records came. The name goes back
  // the same way, so that the marker's account ends as it began.
  void AwaitHandled() {
    for (const char* fullName : {"Mark Checked", "Mark"}) {
      const auto changed = core::json::Parse(
          Post("/users/change", std::string(R"({"id":"u-mark","displayName":")") + fullName + "\"}"));
      ASSERT_TRUE(changed && changed->contains("version"));
      const int64_t version = (*changed)["version"].get<int64_t>();
      Send("/user-changed", R"({"id":"u-mark"})");
      ASSERT_TRUE(Eventually(
          [&] {
            const auto accounts = Accounts();
            const auto mark = accounts.find("mark");
            return MarkVersion() == version && mark != accounts.end() &&
                   mark->second.ends_with(std::string(" '") + fullName + "'");
          },
          15s))
          << ServiceLog();
    }
  }

  std::vector<std::pair<std::string, std::unique_ptr<SignedInSession>>> sessions_;
};

TEST_P(DirectoryTable, AgentFollowsTheDirectory) {
  const auto& tc = GetParam();
  MakeFixture();
  SetUpDevice("approved", "approved");
  if (!tc.syncPeriod.empty()) Put(Data() + "/2way_sync_period", tc.syncPeriod);

  Json users = Json::array({Json{{"id", "u-mark"}, {"username", "mark"}, {"displayName", "Mark"}}});
  for (const auto& text : tc.directory) users.push_back(core::json::Parse(text).value());
  for (auto& u : users) {
    u["password"] = kPassword;
    if (!u.contains("userStatus")) u["userStatus"] = "Active";
    if (!u.contains("privilege")) u["privilege"] = "general";
    if (!u.contains("displayName")) u["displayName"] = Capitalised(u["username"].get<std::string>());
  }
  ASSERT_NE(Post("/users", core::json::Dump(users)).find("stored"), std::string::npos);

  const auto initial = Accounts();
  for (const auto& name : tc.sessions) {
    int uid = 0;
    for (const auto& a : kFixture)
      if (a.name == name) uid = a.uid;
    ASSERT_NE(uid, 0) << name;
    sessions_.emplace_back(name, std::make_unique<SignedInSession>(tmp_ / "utmp", name, uid,
                                                                   static_cast<int>(sessions_.size()) + 10));
  }
  StartAgent();
  // The session set-up asks for every local account by name; the marker's
  // answer is the last one it applies.
  ASSERT_TRUE(Eventually([&] { return MarkVersion() > 0; }, 20s)) << ServiceLog();
  // The stores have the set-up's answers; its account changes may still be
  // queued, and a step's change of the same user would merge with them.
  if (!tc.steps.empty()) AwaitHandled();
  if (HasFatalFailure()) return;
  for (const auto& s : tc.steps) {
    Run(s);
    if (HasFatalFailure()) return;
  }
  AwaitHandled();
  if (HasFatalFailure()) return;

  std::set<std::string> stored = tc.wantStored;
  stored.insert("u-mark:mark");
  EXPECT_EQ(Verifiers(), stored);
  EXPECT_EQ(RandomRows(), stored);

  auto want = initial;
  for (const auto& [name, state] : tc.wantChanged) {
    if (name.starts_with("-")) {
      want.erase(name.substr(1));
    } else {
      want[name] = state;
    }
  }
  EXPECT_EQ(Accounts(), want);

  std::set<std::string> signedOut;
  for (auto& [name, session] : sessions_)
    if (Eventually([&] { return session->Ended(); }, tc.wantSignedOut.count(name) ? 5s : 200ms))
      signedOut.insert(name);
  EXPECT_EQ(signedOut, tc.wantSignedOut);

  // Recorded events leave the cache once uploaded, after the upload pause.
  EXPECT_TRUE(Eventually([&] { return PendingEvents() == 0 && Events().size() >= tc.wantEvents.size(); }, 20s));
  EXPECT_EQ(Events(), tc.wantEvents) << ServiceLog();

  for (const auto& line : tc.wantLog) EXPECT_TRUE(LogHas(line)) << line;
  std::string asked = core::json::Dump(Received("user"));
  std::transform(asked.begin(), asked.end(), asked.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& id : tc.neverAsked) EXPECT_EQ(asked.find('"' + id + '"'), std::string::npos) << id;
  EXPECT_EQ(StopAgent(), 0);
}

// Records pushed as they stand: a directory never hands the agent these, so
// only a direct answer can carry them.
constexpr char kReservedAnswer[] =
    R"({"channel":"user","data":{"idType":"Username","users":[)"
    R"({"id":"u-guest","username":"GUEST","userStatus":"Disabled","privilege":"administrator","displayName":"G",)"
    R"("srpSalt":"0a","srpVerifier":"0b","hashType":"sha256","version":1},)"
    R"({"id":"u-svc","username":"zezazezuvodezo","userStatus":"Active","privilege":"administrator","displayName":"S",)"
    R"("srpSalt":"0a","srpVerifier":"0b","hashType":"sha256","version":1}]}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryTable,
    ::testing::Values(
        TableCase{.name = "ReservedNamesAreNeverStoredOrChanged",
                  .directory = {R"({"id":"u-guest","username":"GUEST","userStatus":"Disabled","privilege":"administrator"})"},
                  .sessions = {"guest"},
                  .steps = {{"/push", kReservedAnswer},
                            {"/push", R"({"channel":"user","data":{"idType":"Username","forbidden":["Guest","zezazezuvodezo"]}})"},
                            {"/user-changed", R"({"id":"u-guest","username":"Guest"})"}},
                  .neverAsked = {"guest", "zezazezuvodezo", "u-guest"}},
        TableCase{.name = "UnknownIdsAndNamesInNotFoundChangeNothing",
                  .directory = {R"({"id":"u-bob","username":"bob"})"},
                  .sessions = {"bob"},
                  .steps = {{"/push", R"({"channel":"user","data":{"idType":"ID","notFound":["u-nobody","bob"]}})"},
                            {"/push", R"({"channel":"user","data":{"idType":"Username","notFound":["nobody","u-bob"]}})"}},
                  .wantStored = {"u-bob:bob"}},
        TableCase{.name = "RefusedSignedInUserIsSignedOutDisabledAndDropped",
                  .directory = {R"({"id":"u-bob","username":"bob"})", R"({"id":"u-dave","username":"dave"})"},
                  .sessions = {"bob", "dave"},
                  .steps = {{"/users/forbid", R"({"id":"u-bob"})"}, {"/user-changed", R"({"id":"u-bob"})"}},
                  .wantStored = {"u-dave:dave"},
                  .wantChanged = {{"bob", "1002 disabled general 'Bob'"}},
                  .wantSignedOut = {"bob"},
                  .wantEvents = {"bob has been forced to sign out on fixture-host.",
                                 "bob has been disabled on fixture-host successfully."}},
        TableCase{.name = "UserGoneFromTheDirectoryIsRefused",
                  .directory = {R"({"id":"u-dave","username":"dave"})"},
                  .steps = {{"/users/remove", R"({"id":"u-dave"})"}, {"/group-changed", "{}"}},
                  .wantChanged = {{"dave", "1004 disabled general 'Dave'"}},
                  // Signing out a user without a session counts as done here.
                  .wantEvents = {"dave has been forced to sign out on fixture-host.",
                                 "dave has been disabled on fixture-host successfully."}},
        TableCase{.name = "LetterCaseOnlyRenameIsNoRename",
                  .directory = {R"({"id":"u-dave","username":"dave"})"},
                  .sessions = {"dave"},
                  .steps = {{"/users/change", R"({"id":"u-dave","username":"DAVE"})"},
                            {"/user-changed", R"({"id":"u-dave"})"}},
                  .wantStored = {"u-dave:DAVE"}},
        TableCase{.name = "RenameOntoAManagedNameMovesTheHolderAside",
                  .directory = {R"({"id":"u-erin","username":"erin"})", R"({"id":"u-frank","username":"frank"})"},
                  .sessions = {"erin", "frank"},
                  .steps = {{"/users/change", R"({"id":"u-erin","username":"frank"})"},
                            {"/user-changed", R"({"id":"u-erin"})"}},
                  .wantStored = {"u-erin:frank", "u-frank:frank-1"},
                  .wantChanged = {{"-erin", ""},
                                  {"frank", "1005 enabled general 'Erin'"},
                                  {"frank-1", "1006 enabled general 'Frank'"}},
                  .wantSignedOut = {"erin"},
                  .wantEvents = {"erin has been renamed to frank on fixture-host."}},
        // Rules keyed by name (sudoers, sshd) would follow the name to the
        // directory user.
        TableCase{.name = "RenameOntoALocalOnlyAccountIsRefused",
                  .directory = {R"({"id":"u-erin","username":"erin"})"},
                  .sessions = {"erin", "frank"},
                  .steps = {{"/users/change", R"({"id":"u-erin","username":"frank"})"},
                            {"/user-changed", R"({"id":"u-erin"})"}},
                  .wantStored = {"u-erin:erin"},
                  .wantEvents = {"The directory's change of frank was not applied on fixture-host: the name belongs to a "
                                 "local account the directory does not manage."}},
        TableCase{.name = "RepeatedDisabledSignsOutEachTimeAndDisablesOnce",
                  .directory = {R"({"id":"u-bob","username":"bob"})"},
                  .sessions = {"bob"},
                  .steps = {{"/users/change", R"({"id":"u-bob","userStatus":"Disabled"})"},
                            {"/user-changed", R"({"id":"u-bob"})"},
                            {"/user-changed", R"({"id":"u-bob"})"}},
                  .wantStored = {"u-bob:bob"},
                  .wantChanged = {{"bob", "1002 disabled general 'Bob'"}},
                  .wantSignedOut = {"bob"},
                  .wantEvents = {"bob has been forced to sign out on fixture-host.",
                                 "bob has been disabled on fixture-host successfully.",
                                 "bob has been forced to sign out on fixture-host."}},
        TableCase{.name = "SudoForAnAdministratorSignsOutAndLowers",
                  .directory = {R"({"id":"u-alice","username":"alice","privilege":"administrator"})"},
                  .sessions = {"alice"},
                  .steps = {{"/users/change", R"({"id":"u-alice","privilege":"sudo"})"},
                            {"/user-changed", R"({"id":"u-alice"})"}},
                  .wantStored = {"u-alice:alice"},
                  .wantChanged = {{"alice", "1001 enabled general 'Alice'"}},
                  .wantSignedOut = {"alice"},
                  .wantEvents = {"alice's privilege has been changed from admin to admin (password required sudo) "
                                 "on fixture-host successfully."}},
        // Only local accounts sign in: the cloud is not even asked.
        TableCase{.name = "DirectoryUserWithoutALocalAccountDoesNotSignIn",
                  .directory = {R"({"id":"u-zoe","username":"zoe"})"},
                  .steps = {{"signin-unknown", "zoe"}},
                  .neverAsked = {"zoe", "u-zoe"}},
        TableCase{.name = "NewUserWithALocalAccountTakesItsRecord",
                  .directory = {R"({"id":"u-dave","username":"DAVE","privilege":"administrator","displayName":"Dave Directory"})"},
                  .sessions = {"dave"},
                  .wantStored = {"u-dave:DAVE"},
                  .wantChanged = {{"dave", "1004 enabled admin 'Dave Directory'"}},
                  .wantEvents = {"DAVE's privilege has been changed from general user to admin on fixture-host successfully."}},
        TableCase{.name = "DisabledLocalAccountIsTakenOver",
                  .directory = {R"({"id":"u-carol","username":"carol"})"},
                  .wantStored = {"u-carol:carol"},
                  .wantChanged = {{"carol", "1003 enabled general 'Carol'"}},
                  .wantEvents = {"carol has been taken over by Plenx Identity successfully."}},
        TableCase{.name = "LocalSynchronisationMeetingANewAccountRunsRemotely",
                  .directory = {R"({"id":"u-nina","username":"nina","displayName":"Nina Directory"})"},
                  .syncPeriod = "10",
                  .steps = {{"useradd", "-u 1020 -g 100 -p $6$x$y -c Nina nina"}, {"await-query", "nina"}},
                  .wantStored = {"u-nina:nina"},
                  .wantChanged = {{"nina", "1020 enabled general 'Nina Directory'"}},
                  .wantLog = {"user 'nina' is a new user, sync remotely"}},
        TableCase{.name = "HandDeletedAccountLeavesTheStores",
                  .directory = {R"({"id":"u-bob","username":"bob"})", R"({"id":"u-dave","username":"dave"})"},
                  .steps = {{"userdel", "dave"}, {"/group-changed", "{}"}},
                  .wantStored = {"u-bob:bob"},
                  .wantChanged = {{"-dave", ""}}},
        TableCase{.name = "UndecodablePayloadChangesNothing",
                  .directory = {R"({"id":"u-bob","username":"bob"})"},
                  .sessions = {"bob"},
                  .steps = {{"/push", R"({"channel":"user","data":"not a payload"})"},
                            {"/push", R"({"channel":"user","data":{"idType":"ID","forbidden":"u-bob","users":"none"}})"}},
                  .wantStored = {"u-bob:bob"},
                  .wantLog = {"fail to parse user ("}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testsupport
