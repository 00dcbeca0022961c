/*
 * Runs Track, DoQuit and the change record against fake accounts and a data folder for tests, then
 * checks the files, the accounts' final state and the calls the fake logged. The DoQuit decisions
 * form a table: each case gives accounts, injected failures and perhaps a track file, and one
 * shared body runs it. The change record is tested by calling the Note functions directly and
 * reading back through ChangedAccounts. Since these reload the file each time, whatever one call
 * passes to the next has been through the disk.
 */
#include "quit_manager/quit_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/test_support.h"
#include "user/testing/fake_users.h"
#include "utils/utils.h"

namespace fs = std::filesystem;
using testing_users::Account;

namespace {

// Gives each test its own fake accounts and the track file's path in the test's data folder.
class QuitManagerTest : public testsupport::DataFolderTest {
 protected:
  void writeTrackFile(const std::string& content) { testsupport::Put(trackFile_, content); }

  const fs::path trackFile_ = data_ / "quit_manager";
  testing_users::FakeUsers users_;
  // Declared after users_, whose address it takes: members are destroyed in reverse order, so the
  // binding ends before the accounts go.
  testing_users::ScopedUsers bind_{&users_};
};

TEST_F(QuitManagerTest, TrackWithoutAdministratorWritesAnEmptyMapOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access in lists, not in file modes (and Wine stores none)";
#endif
  // The two flags are enabled and administrator, in that order. This account is an administrator
  // but not a tracked name, so it must not show up in the file.
  users_.Add("alice", Account{true, true});
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(testsupport::Slurp(trackFile_), R"({"user_map":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(trackFile_.string().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QuitManagerTest, TrackRecordsTheStateOnlyOnce) {
  users_.Add("Administrator", Account{false, true});
  ASSERT_TRUE(quit_manager::Track());
  const std::string first = testsupport::Slurp(trackFile_);
  EXPECT_EQ(first, R"({"user_map":{"Administrator":{"enabled":false}}})");

  // The account now differs from the record, so a second Track that wrote again would show as a
  // changed file.
  users_.SetState("Administrator", true);
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(testsupport::Slurp(trackFile_), first);
}

TEST_F(QuitManagerTest, TrackThatCannotReadTheStateWritesNothingAndTriesAgainLater) {
  for (const char* op : {"IsExists", "GetEnabled"}) {
    SCOPED_TRACE(op);
    // Without this the second round would find the file of the first, and Track would return
    // success without reading any state.
    fs::remove(trackFile_);
    // A new fake per round keeps the failures and accounts of one round out of the next.
    testing_users::FakeUsers users;
    testing_users::ScopedUsers bind(&users);
    users.Add("Administrator", Account{true, true});
    users.FailOn(op, "Administrator");
    EXPECT_FALSE(quit_manager::Track());
    EXPECT_FALSE(fs::exists(trackFile_));

    // Same account, no failure: the write now succeeds because the failed attempt left no file to
    // stop it.
    users.ClearFailures();
    ASSERT_TRUE(quit_manager::Track());
    EXPECT_EQ(testsupport::Slurp(trackFile_), R"({"user_map":{"Administrator":{"enabled":true}}})");
  }
}

struct DoQuitCase {
  const char* name;
  std::vector<std::pair<std::string, Account>> accounts;
  // No value means that no track file exists, so recoverTracked fails to read and changes nothing.
  std::optional<std::string> trackFile;
  // Pairs of operation and account name; the body looks for a failing "List" only in the first
  // pair.
  std::vector<std::pair<std::string, std::string>> failures;
  std::map<std::string, bool> want;  // enabled state after DoQuit
  // The calls expected in the fake's log, including those that fail.
  std::vector<std::string> wantSetEnabled;
};
// Listed by its name, not as the bytes of the case.
void PrintTo(const DoQuitCase& c, std::ostream* os) { *os << c.name; }

class DoQuitTest : public QuitManagerTest, public ::testing::WithParamInterface<DoQuitCase> {};

// Accounts, failures and track file must all be in place before DoQuit, which runs once per case;
// the checks after it only read.
TEST_P(DoQuitTest, LeavesAUsableAdministrator) {
  const DoQuitCase& c = GetParam();
  for (const auto& [name, a] : c.accounts) users_.Add(name, a);
  for (const auto& [op, name] : c.failures) users_.FailOn(op, name);
  if (c.trackFile) writeTrackFile(*c.trackFile);

  quit_manager::DoQuit();

  for (const auto& [name, enabled] : c.want) {
    auto a = users_.Get(name);
    // Stops the test for an unknown name, since the next line dereferences the result.
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->enabled, enabled) << name;
  }
  std::vector<std::string> setEnabled, cleaned;
  for (const auto& call : users_.Calls()) {
    if (call.starts_with("SetEnabled ")) setEnabled.push_back(call);
    // "CleanupUserSetting " is 19 characters long with its space, so substr(19) leaves the bare
    // account name.
    if (call.starts_with("CleanupUserSetting ")) cleaned.push_back(call.substr(19));
  }
  // Order is left open because the administrators come from a map sorted by name, not in the order
  // of the case. Repeats still count: two equal calls need two entries.
  EXPECT_THAT(setEnabled, ::testing::UnorderedElementsAreArray(c.wantSetEnabled));
  // Every account's settings are cleaned whenever the list could be read.
  const bool listed = c.failures.empty() || c.failures.front().first != "List";
  if (listed) {
    std::vector<std::string> all;
    for (const auto& [name, a] : c.accounts) all.push_back(name);
    // Compared in order, unlike the SetEnabled calls: the cleanup follows the account list
    // directly.
    EXPECT_EQ(cleaned, all);
  } else {
    EXPECT_TRUE(cleaned.empty());
  }
  // The track file is kept after recovery.
  EXPECT_EQ(fs::exists(trackFile_), c.trackFile.has_value());
}

// The same text Track writes for an enabled Administrator, so these cases also hold the reader to
// the writer's format.
const char* kTrackedEnabled = R"({"user_map":{"Administrator":{"enabled":true}}})";
const char* kTrackedDisabled = R"({"user_map":{"Administrator":{"enabled":false}}})";

// Administrator appears twice in wantSetEnabled when a track file exists: enableAdmins enables it,
// then recoverTracked applies the recorded state, which may be false. With per-account failures,
// bob and erin are enabled administrators whose state or membership cannot be read, so they do not
// prevent the restore; carol's call is expected although it fails, and frank is still reached
// after it. An unreadable account list ends the restore before the cleanup and before the track
// file is read, so carol stays disabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoQuitTest,
    ::testing::Values(
        DoQuitCase{"AnotherEnabledAdminMeansNothingChanges",
                   {{"zezazezuvodezo", {true, true}},
                    {"carol", {false, true}},
                    {"bob", {true, true}},
                    {"Administrator", {false, true}}},
                   kTrackedEnabled,
                   {},
                   {{"carol", false}, {"Administrator", false}, {"bob", true}},
                   {}},
        DoQuitCase{"OnlyTheServiceAccountLeftReenablesAndRestoresTracked",
                   {{"ZEZAZEZUVODEZO", {true, true}},
                    {"carol", {false, true}},
                    {"dave", {false, false}},
                    {"Administrator", {false, true}}},
                   kTrackedEnabled,
                   {},
                   {{"carol", true}, {"dave", false}, {"Administrator", true}, {"ZEZAZEZUVODEZO", true}},
                   {"SetEnabled carol true", "SetEnabled Administrator true",
                    "SetEnabled Administrator true"}},
        DoQuitCase{"NoTrackFileStillReenablesAdmins",
                   {{"carol", {false, true}}, {"Administrator", {false, true}}},
                   std::nullopt,
                   {},
                   {{"carol", true}, {"Administrator", true}},
                   {"SetEnabled carol true", "SetEnabled Administrator true"}},
        DoQuitCase{"AdministratorTrackedDisabledIsDisabledAgain",
                   {{"zezazezuvodezo", {true, true}},
                    {"carol", {false, true}},
                    {"Administrator", {false, true}}},
                   kTrackedDisabled,
                   {},
                   {{"carol", true}, {"Administrator", false}},
                   {"SetEnabled carol true", "SetEnabled Administrator true",
                    "SetEnabled Administrator false"}},
        DoQuitCase{"DisabledServiceAccountIsReenabledToo",
                   {{"zezazezuvodezo", {false, true}}, {"carol", {false, true}}},
                   std::nullopt,
                   {},
                   {{"zezazezuvodezo", true}, {"carol", true}},
                   {"SetEnabled zezazezuvodezo true", "SetEnabled carol true"}},
        DoQuitCase{"PerAccountFailuresAreSkipped",
                   {{"bob", {true, true}},
                    {"erin", {true, true}},
                    {"carol", {false, true}},
                    {"frank", {false, true}}},
                   std::nullopt,
                   {{"GetEnabled", "bob"}, {"IsUserInAdminGroup", "erin"}, {"SetEnabled", "carol"}},
                   {{"carol", false}, {"frank", true}},
                   {"SetEnabled carol true", "SetEnabled frank true"}},
        DoQuitCase{"UnreadableAccountListChangesNothing",
                   {{"carol", {false, true}}},
                   kTrackedEnabled,
                   {{"List", ""}},
                   {{"carol", false}},
                   {}}),
    [](const ::testing::TestParamInfo<DoQuitCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What the directory did is kept against each account's state before it:
// a later change that undoes one leaves nothing to report, a rename carries
// the account's other changes along.
TEST_F(QuitManagerTest, ChangedAccountsFollowTheDirectoryAndSurviveARestart) {
  // None of these accounts exists in the fake: the notes touch only the record, not the accounts
  // themselves.
  quit_manager::NoteRenamed("erin", "zed");
  quit_manager::NotePrivilege("zed", "general", "administrator");
  quit_manager::NoteEnabled("zed", true, false);
  // Undone by the last note before the check, so bob must be missing from the result.
  quit_manager::NoteEnabled("bob", true, false);
  quit_manager::NotePrivilege("alice", "administrator", "sudo");  // lands as an ordinary user
  quit_manager::NotePrivilege("carol", "general", "sudo");        // no change on this platform
  quit_manager::NoteRenamed("dave", "dan");
  quit_manager::NoteRenamed("dan", "DAVE");  // back to its own name
  quit_manager::NoteEnabled("bob", false, true);
  // The lines follow the order in which entries were made. Both renames of dave cancel out, and
  // carol never got an entry.
  EXPECT_EQ(quit_manager::ChangedAccounts(),
            (std::vector<std::string>{"zed: renamed from erin, made administrator, disabled",
                                      "alice: administrator rights removed"}));
#ifndef _WIN32
  EXPECT_EQ(testsupport::ModeOf(data_ / "account_changes"), 0600u);
#endif
  // A second rename keeps the first name the account had.
  quit_manager::NoteRenamed("zed", "zoe");
  // Index 1, because the rename took the entry out and appended it after alice.
  EXPECT_EQ(quit_manager::ChangedAccounts()[1], "zoe: renamed from erin, made administrator, disabled");
}

// Leaving lifts the directory's locks once: an account a local administrator
// locks again afterwards stays locked; a damaged record only informs.
TEST_F(QuitManagerTest, DoQuitEnablesWhatTheDirectoryDisabledOnce) {
  users_.Add("root2", Account{true, true});  // an enabled administrator: no restore needed
  // Not an administrator, so enableAdmins would pass it over; only the directory's record can get
  // it enabled.
  users_.Add("zed", Account{false, false});
  users_.Add("bob", Account{false, false});  // disabled before, not by the directory
  quit_manager::NoteEnabled("zed", true, false);
  quit_manager::DoQuit();
  EXPECT_TRUE(users_.Get("zed")->enabled);
  EXPECT_FALSE(users_.Get("bob")->enabled);
  // The entry outlives the release, as it is both the report and the mark against a second one.
  EXPECT_EQ(quit_manager::ChangedAccounts(),
            (std::vector<std::string>{"zed: disabled by the directory, enabled again"}));
  // Stands for a local administrator's lock, made without a note, so the record still says
  // released and the next DoQuit skips the account.
  users_.SetState("zed", false);
  quit_manager::DoQuit();
  EXPECT_FALSE(users_.Get("zed")->enabled);

  // Does not parse, so load gives an empty record: DoQuit finds nothing to release and still runs
  // to its end.
  testsupport::Put(data_ / "account_changes", "{not json");
  quit_manager::DoQuit();
  EXPECT_TRUE(quit_manager::ChangedAccounts().empty());
}

}  // namespace
