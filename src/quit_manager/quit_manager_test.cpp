/*
 * Checks what Track records and which accounts DoQuit changes, using a fake user backend that can
 * be told to fail and that lists the calls it received. The fixture binds the fake and points at
 * the track file in the test's data folder. Track has a test for each rule, while DoQuit runs
 * through a table of cases that set up accounts, failures and a record, then compare the final
 * states and the calls made.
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

class QuitManagerTest : public testsupport::DataFolderTest {
 protected:
  void writeTrackFile(const std::string& content) { testsupport::Put(trackFile_, content); }

  // Built from the base class's data_, which exists before the members here are initialized.
  const fs::path trackFile_ = data_ / "quit_manager";
  testing_users::FakeUsers users_;
  // Declared after users_, so it is destroyed first and the binding never outlasts the fake it
  // points to.
  testing_users::ScopedUsers bind_{&users_};
};

TEST_F(QuitManagerTest, TrackWithoutAdministratorWritesAnEmptyMapOwnerOnly) {
  // The first flag is the enabled state, the second administrator membership. An enabled
  // administrator who is not tracked must leave no trace in the record.
  users_.Add("alice", Account{true, true});
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(testsupport::Slurp(trackFile_), R"({"user_map":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(trackFile_.string().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QuitManagerTest, TrackRecordsTheStateOnlyOnce) {
  users_.Add("Administrator", Account{false, true});
  ASSERT_TRUE(quit_manager::Track());
  const std::string first = testsupport::Slurp(trackFile_);
  EXPECT_EQ(first, R"({"user_map":{"Administrator":{"enabled":false}}})");

  // The account changes after the first record, so a second write would turn false into true in
  // the file.
  users_.SetState("Administrator", true);
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(testsupport::Slurp(trackFile_), first);
}

TEST_F(QuitManagerTest, TrackThatCannotReadTheStateWritesNothingAndTriesAgainLater) {
  for (const char* op : {"IsExists", "GetEnabled"}) {
    SCOPED_TRACE(op);
    // A file left by the previous round would make Track succeed without asking for any state.
    fs::remove(trackFile_);
    testing_users::FakeUsers users;
    // Takes the place of the fixture's fake for this round, so no failure set for one operation
    // reaches the next.
    testing_users::ScopedUsers bind(&users);
    users.Add("Administrator", Account{true, true});
    users.FailOn(op, "Administrator");
    EXPECT_FALSE(quit_manager::Track());
    EXPECT_FALSE(fs::exists(trackFile_));

    users.ClearFailures();
    // Succeeds only because the failed call wrote nothing: an existing file would have ended this
    // call early, with no state recorded.
    ASSERT_TRUE(quit_manager::Track());
    EXPECT_EQ(testsupport::Slurp(trackFile_), R"({"user_map":{"Administrator":{"enabled":true}}})");
  }
}

// One DoQuit run: the state before, the operations that fail for a given account, and the expected
// outcome. An absent trackFile means no file is written, which differs from a file with an empty
// map. wantSetEnabled lists attempts, so it includes those that fail.
struct DoQuitCase {
  const char* name;
  std::vector<std::pair<std::string, Account>> accounts;
  std::optional<std::string> trackFile;
  std::vector<std::pair<std::string, std::string>> failures;
  std::map<std::string, bool> want;  // enabled state after DoQuit
  std::vector<std::string> wantSetEnabled;
};
// Listed by its name, not as the bytes of the case.
void PrintTo(const DoQuitCase& c, std::ostream* os) { *os << c.name; }

class DoQuitTest : public QuitManagerTest, public ::testing::WithParamInterface<DoQuitCase> {};

TEST_P(DoQuitTest, LeavesAUsableAdministrator) {
  const DoQuitCase& c = GetParam();
  for (const auto& [name, a] : c.accounts) users_.Add(name, a);
  for (const auto& [op, name] : c.failures) users_.FailOn(op, name);
  if (c.trackFile) writeTrackFile(*c.trackFile);

  quit_manager::DoQuit();

  for (const auto& [name, enabled] : c.want) {
    auto a = users_.Get(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->enabled, enabled) << name;
  }
  std::vector<std::string> setEnabled, cleaned;
  for (const auto& call : users_.Calls()) {
    if (call.starts_with("SetEnabled ")) setEnabled.push_back(call);
    // 19 is the length of the prefix with its space, which leaves the bare account name.
    if (call.starts_with("CleanupUserSetting ")) cleaned.push_back(call.substr(19));
  }
  // Order is free but repeats count: an administrator enabled by enableAdmins and again from the
  // record needs two entries. That the record is applied last shows in the final state instead, as
  // with Administrator tracked as disabled.
  EXPECT_THAT(setEnabled, ::testing::UnorderedElementsAreArray(c.wantSetEnabled));
  // Every account's settings are cleaned whenever the list could be read.
  const bool listed = c.failures.empty() || c.failures.front().first != "List";
  if (listed) {
    std::vector<std::string> all;
    for (const auto& [name, a] : c.accounts) all.push_back(name);
    // Compares order as well, so accounts must be cleaned in the order the case added them.
    EXPECT_EQ(cleaned, all);
  } else {
    // Without a list DoQuit returns at once, before any cleaning.
    EXPECT_TRUE(cleaned.empty());
  }
  // The track file is kept after recovery.
  EXPECT_EQ(fs::exists(trackFile_), c.trackFile.has_value());
}

const char* kTrackedEnabled = R"({"user_map":{"Administrator":{"enabled":true}}})";
const char* kTrackedDisabled = R"({"user_map":{"Administrator":{"enabled":false}}})";

// The upper-case service account checks that names are matched without regard to case. In the case
// of per-account failures bob and erin are enabled, but one's state and the other's membership
// cannot be read, so neither counts as usable and frank is enabled; carol's attempt fails and she
// stays disabled. The last argument turns the case name into the test name, so names must be
// unique and made of letters, digits or underscores.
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
