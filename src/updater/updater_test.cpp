#include "updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <map>

#include "core/clock.h"
#include "crypto/crypto.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "logger/logger.h"
#include "test_support/test_support.h"
#include "utils/utils.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// A temporary data folder with the service log captured in a file.
class UpdaterDataFolder : public testsupport::DataFolderTest {
 protected:
  // The base constructor has already reset the logger, so the capture set up here stays in force
  // for the test body.
  UpdaterDataFolder() {
    UseHostRoot();
    CaptureLog();
  }
  void Put(const std::string& name, const std::string& content) { testsupport::Put(data_ / name, content); }
  std::string Get(const std::string& name) { return testsupport::Slurp(data_ / name); }
  std::string Log() { return LogText(); }
};

// An updater over an arbitrary graph, recording the steps it runs.
class GraphUpdater : public IUpdater {
 public:
  // Each step captures this, so the object must stay where it was built: a copy's steps would
  // still record into the original.
  GraphUpdater(int from, int to, std::vector<UpdaterEdge> edges) : from_(from), to_(to), edges_(edges) {
    for (auto e : edges) {
      auto name = "Updater_" + std::to_string(e.from) + "_" + std::to_string(e.to);
      steps_[name] = [this, name] {
        // Recorded before the failure check, so a step that fails still appears in ran.
        ran.push_back(name);
        // The explicit core::Status gives both returns one type, which the lambda's return type
        // deduction requires.
        if (name == failing) return core::Status(core::Fail("disk full"));
        return core::Ok();
      };
    }
  }
  std::string TypeName() const override { return "GraphUpdater"; }
  core::Status SetVersion(int v) override {
    recorded = v;
    return core::Ok();
  }
  std::vector<UpdaterEdge> GetEdges() const override { return edges_; }
  core::Result<int> GetFromVersion() const override { return from_; }
  int GetToVersion() const override { return to_; }
  const Step* FindStep(const std::string& name) const override {
    auto it = steps_.find(name);
    return it == steps_.end() ? nullptr : &it->second;
  }

  std::vector<std::string> ran;
  std::string failing;
  // Stays at -1 until SetVersion is called, which lets tests prove that no version was recorded.
  int recorded = -1;
  std::map<std::string, Step> steps_;

 private:
  int from_, to_;
  std::vector<UpdaterEdge> edges_;
};

// Each case runs Update on its own graph and compares the exact steps run. In the shortcut case
// the edge 1-3 replaces 1-2 and 2-3, so two steps run instead of three. The downgrade case fails
// because edges are followed only from their from version to their to version. When no path
// exists, no step may run and no version may be recorded.
TEST_F(UpdaterDataFolder, PathSearchTakesFewestSteps) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    int from, to;
    std::vector<UpdaterEdge> edges;
    S ran;
    bool noPath;
  } cases[] = {
      {"chain", 1, 3, {{1, 2}, {2, 3}}, {"Updater_1_2", "Updater_2_3"}, false},
      {"shortcut beats the long way", 1, 4, {{1, 2}, {2, 3}, {3, 4}, {1, 3}}, {"Updater_1_3", "Updater_3_4"}, false},
      {"downgrade", 3, 1, {{1, 2}, {2, 3}}, {}, true},
      {"stored version unknown to the graph", 4, 3, {{1, 2}, {2, 3}}, {}, true},
      {"disconnected", 1, 4, {{1, 2}, {3, 4}}, {}, true},
      {"cycle without the target", 1, 9, {{1, 2}, {2, 1}, {2, 3}}, {}, true},
  };
  for (const auto& c : cases) {
    GraphUpdater u(c.from, c.to, c.edges);
    auto st = Update(u);
    EXPECT_EQ(u.ran, c.ran) << c.name;
    if (c.noPath) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(core::Is(st.error(), ERROR_NO_PATH())) << c.name;
      EXPECT_EQ(u.recorded, -1) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name;
      EXPECT_EQ(u.recorded, c.to) << c.name;
    }
  }
}

TEST_F(UpdaterDataFolder, MissingAndFailingSteps) {
  GraphUpdater missing(1, 3, {{1, 2}, {2, 3}});
  // Only the function is removed. The edge remains, so the search still finds 1, 2, 3 and the
  // failure comes from the lookup of the second step, after the first has run.
  missing.steps_.erase("Updater_2_3");
  auto st = Update(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ERROR_NO_EDGE_FUNCTION()));
  EXPECT_EQ(missing.recorded, -1);
  EXPECT_NE(Log().find("Cannot find function of Updater_2_3"), std::string::npos);

  GraphUpdater failing(1, 3, {{1, 2}, {2, 3}});
  // The first step fails, so the second must not run. The caller gets the general error, while the
  // step's own message appears only in the log.
  failing.failing = "Updater_1_2";
  st = Update(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Update edge failed");
  EXPECT_EQ(failing.ran, std::vector<std::string>{"Updater_1_2"});
  EXPECT_EQ(failing.recorded, -1);
  EXPECT_NE(Log().find("Updater_1_2 failed, disk full"), std::string::npos);
}

TEST_F(UpdaterDataFolder, VersionFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access in lists, not in file modes (and Wine stores none)";
#endif
  struct Case {
    const char* content;
    bool ok;
    int want;
  } cases[] = {{"3", true, 3}, {"12", true, 12}, {"3\n", false, 0}, {"", false, 0},
               {" 3", false, 0}, {"three", false, 0}, {"99999999999", false, 0}};
  for (const auto& c : cases) {
    Put("v", c.content);
    auto v = GetVersionFromFile((data_ / "v").string());
    EXPECT_EQ(v.has_value(), c.ok) << '"' << c.content << '"';
    if (c.ok && v) {
      EXPECT_EQ(*v, c.want);
    }
  }
  ASSERT_TRUE(SetVersionToFile((data_ / "w").string(), 3));
  EXPECT_EQ(Get("w"), "3");
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "w").string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdaterDataFolder, ConfigUpToDateOrMissing) {
  ConfigUpdater u;
  auto missing = Update(u);  // no config_version: the read error itself
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("config_version"), std::string::npos);

  Put("config_version", "3");
  // A leftover key2 shows that no step ran: at version 3 it must stay where it is, since only the
  // step from 2 to 3 moves it.
  Put("key2", "0123456789abcdef");
  ASSERT_TRUE(Update(u));
  EXPECT_NE(Log().find("Already Up-to-date"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / "key2"));

  // Version 4 is in none of the edges, so a stored version newer than the target is refused rather
  // than treated as current.
  Put("config_version", "4");
  auto st = Update(u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ERROR_NO_PATH()));
  EXPECT_NE(Log().find("Failed to find update path from 4 to 3"), std::string::npos);
}

// Runs the whole chain from 1 to 3: key2 becomes k2, the file no longer holds the plain private
// key, and opening it gives back the original text. The last check makes sure the key never
// reached the log.
TEST_F(UpdaterDataFolder, ConfigFromOneMovesKeyAndSealsPrivateKey) {
  const std::string privateKey = "MIIEpAIBAAKCAQEAtestprivatekeybase64==";
  Put("config_version", "1");
  Put("key2", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  Put("private.key", privateKey);
  ConfigUpdater u;
  auto st = Update(u);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(data_ / "key2"));
  EXPECT_TRUE(fs::exists(data_ / "k2"));
  EXPECT_EQ(Get("config_version"), "3");
  EXPECT_NE(Get("private.key"), privateKey);
  EXPECT_EQ(crypto::GetPrivateKey().value_or("?"), privateKey);
  auto log = Log();
  EXPECT_NE(log.find("Do Updater_1_2"), std::string::npos);
  EXPECT_NE(log.find("Do Updater_2_3"), std::string::npos);
  EXPECT_NE(log.find("Update ConfigUpdater success from 1 to 3"), std::string::npos);
  EXPECT_EQ(log.find(privateKey), std::string::npos);
}

// With neither key2 nor k2 present the step does not count as resumed, so the rename fails first.
// The version stays 2 and private.key keeps its plain content, leaving the step free to run again.
TEST_F(UpdaterDataFolder, ConfigStepWithoutKeyFails) {
  Put("config_version", "2");
  Put("private.key", "plain");
  ConfigUpdater u;
  auto st = Update(u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ERROR_UPDATE_EDGE_FAILED()));
  EXPECT_EQ(Get("config_version"), "2");
  EXPECT_NE(Log().find("Updater_2_3 failed, rename"), std::string::npos);
  EXPECT_EQ(Get("private.key"), "plain");
}

// A run stopped after the key moved (or after sealing) is finished by the
// next start without sealing the key a second time.
TEST_F(UpdaterDataFolder, ConfigStepResumesWithoutDoubleSealing) {
  const std::string privateKey = "MIIEpAIBAAKCAQEAresumed==";
  Put("config_version", "2");
  // Having k2 without key2 is the state left by a run that stopped after the move. The private key
  // is still plain and does not open, so this run must seal it.
  Put("k2", std::string(16, '\x42'));
  Put("private.key", privateKey);
  ConfigUpdater u;
  ASSERT_TRUE(Update(u));  // moved before, sealed now
  EXPECT_EQ(crypto::GetPrivateKey().value_or("?"), privateKey);

  // Setting the version back repeats the step on a sealed key. It now opens with k2, so the step
  // returns early; a second sealing would make the read below return something other than the
  // original text.
  Put("config_version", "2");  // sealed before, version not yet recorded
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(crypto::GetPrivateKey().value_or("?"), privateKey);
  EXPECT_EQ(Get("config_version"), "3");
}

TEST_F(UpdaterDataFolder, VerifierdbVersion) {
  VerifierdbUpdater u;
  ASSERT_TRUE(Update(u));  // no file: current
  EXPECT_NE(Log().find("Already Up-to-date"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / "verifierdb_version"));

  Put("verifierdb_version", "1");
  ASSERT_TRUE(Update(u));  // no store yet: both steps pass over it
  EXPECT_EQ(Get("verifierdb_version"), "3");
  EXPECT_FALSE(fs::exists(data_ / "data/verifier.db"));
  ASSERT_TRUE(u.SetVersion(VerifierdbVersion));
  EXPECT_EQ(Get("verifierdb_version"), "3");

  Put("verifierdb_version", "garbage");
  EXPECT_FALSE(Update(u));
}

// A store the previous agent wrote: its layout, two users, its version.
class OldVerifierStore : public UpdaterDataFolder {
 protected:
  OldVerifierStore() {
    fs::create_directories(data_ / "data");
    SQLite::Database conn(StorePath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec(
        "CREATE TABLE user_table (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
        "display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, "
        "srp_salt TEXT NOT NULL, user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, "
        "privilege TEXT, version INTEGER);"
        "INSERT INTO user_table VALUES ('u-1', 'alice', 'Alice', 'sha256', '', 'ab', 'cd', 'Active', 0, 0, '', "
        "'general', 4);"
        "INSERT INTO user_table VALUES ('u-2', 'bob', 'Bob', 'sha256', '', 'ab', 'cd', 'Disabled', 0, 0, '', "
        "'general', 9);");
    Put("verifierdb_version", "2");
    core::SetClockForTest(&clock_);
  }
  std::string StorePath() const { return (data_ / "data/verifier.db").string(); }
  // userid -> confirmed_at, as the file holds them.
  std::map<std::string, int64_t> Times() const {
    SQLite::Database conn(StorePath(), SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "SELECT userid, confirmed_at FROM user_table");
    std::map<std::string, int64_t> out;
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
  }
  static constexpr int64_t kMigrated = 1'900'000'000;
  core::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kMigrated))};
};

TEST_F(OldVerifierStore, RowsTakeTheMigrationsTime) {
  VerifierdbUpdater u;
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Get("verifierdb_version"), "3");
  EXPECT_EQ(Times(), (std::map<std::string, int64_t>{{"u-1", kMigrated}, {"u-2", kMigrated}}));
  EXPECT_NE(Log().find("Update VerifierdbUpdater success from 2 to 3"), std::string::npos);

  // The store reads the migrated file: records as they were, with the time.
  crypto::Protector key;
  ASSERT_TRUE(db::VerifierDb().Init(key));
  auto alice = db::VerifierDb().GetByUserID("u-1");
  ASSERT_TRUE(alice) << alice.error().Message();
  EXPECT_EQ(alice->Version, 4);
  EXPECT_EQ(db::VerifierDb().ConfirmedAt("u-2").value_or(-1), kMigrated);

  // A step cut short before the version was recorded runs again and keeps
  // the times it set.
  clock_.Advance(std::chrono::hours(24 * 40));
  Put("verifierdb_version", "2");
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Times().at("u-1"), kMigrated);
  EXPECT_EQ(Get("verifierdb_version"), "3");
}

// Without its version file a store may be of any layout: the step runs and
// does what the layout needs.
TEST_F(OldVerifierStore, AStoreWithoutItsVersionFileIsMigratedToo) {
  fs::remove(data_ / "verifierdb_version");
  VerifierdbUpdater u;
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Times().at("u-2"), kMigrated);
  clock_.Advance(std::chrono::hours(1));
  fs::remove(data_ / "verifierdb_version");
  ASSERT_TRUE(Update(u));  // a store of this layout: nothing to do
  EXPECT_EQ(Times().at("u-2"), kMigrated);
  EXPECT_EQ(Get("verifierdb_version"), "3");
}

// A damaged file has nothing to migrate: the store's check at opening moves
// it aside and makes a fresh one with the column, so the step passes it by.
TEST_F(OldVerifierStore, ADamagedStoreIsLeftToTheStoresCheck) {
  fs::remove(StorePath());
  testsupport::Put(data_ / "data/verifier.db", std::string(8192, 'x'));
  VerifierdbUpdater u;
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(testsupport::Slurp(data_ / "data/verifier.db"), std::string(8192, 'x'));
  EXPECT_NE(Log().find("is damaged (file is not a database), left to the store's check"), std::string::npos);
  EXPECT_EQ(Get("verifierdb_version"), "3");
}

}  // namespace
}  // namespace updater
