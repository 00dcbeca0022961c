/*
 * Tests the random-key store on a real file while a second connection plays the other process that
 * writes to it. The fixture opens a new store in its own folder for each test. The tests then
 * change rows through the store, through the second connection or both, and read the outcome back
 * from either side. They cover which values survive a rewrite, which rows a name or id matches,
 * and what a failed or delayed write leaves behind.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "db/base_db.h"
#include "db/db.h"
#include "db/test_util.h"

namespace db {
namespace {

using testing::TempDir;

// Both hash fields start with "hash-", which the masking check in FailedBatchChangesNothing
// searches for.
RandomDbUserCtx makeUser(std::string id, std::string name, int64_t lastLogin = 0) {
  return RandomDbUserCtx{std::move(id), std::move(name), "Full Name", false, "hash-type", "hash-meta", lastLogin};
}

class RandomDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.InitWithPath(path_)); }

  // Gives -1 for an absent user, a value that no test stores.
  int64_t storedLastLogin(const std::string& id) {
    auto u = store_.GetUser(id, "");
    EXPECT_TRUE(u) << id;
    return u ? u->LastLogin : -1;
  }

  // The order of these three matters: path_ is built from dir_, and store_ is destroyed first,
  // while its folder still exists.
  TempDir dir_;
  std::string path_ = dir_.File("random.db");
  RandomDbStore store_;
};

TEST_F(RandomDbTest, ReinsertKeepsLastLoginSetByTheOtherWriter) {
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u1", "alice", 0), makeUser("u2", "bob", 1650000000)}));
  EXPECT_EQ(storedLastLogin("u1"), 0);
  EXPECT_EQ(storedLastLogin("u2"), 1650000000);

  // The temporary connection closes at the end of the statement, so it holds no lock during the
  // insert below.
  testing::OtherWriter(path_).exec("UPDATE user SET last_login = 1700000000 WHERE userid = 'u1'");
  // Passes 0 on purpose: the stored sign-in time must win over it, while the new name and flag are
  // taken.
  auto renamed = makeUser("u1", "alice2", 0);
  renamed.PwDirty = true;
  ASSERT_TRUE(store_.InsertUser(std::vector{renamed}));
  auto got = store_.GetUser("u1", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastLogin, 1700000000);
  EXPECT_EQ(got->Username, "alice2");
  EXPECT_TRUE(got->PwDirty);
}

TEST_F(RandomDbTest, NameInOtherCaseReplacesRowOfAnotherId) {
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u1", "Alice", 1700000000)}));
  // The unique name removes the row of u1. The old last_login is looked up by userid, and u2 had
  // no row, so the given 0 is stored.
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u2", "ALICE", 0)}));
  auto byName = store_.GetUser("", "alice");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->UserID, "u2");
  // Another user's sign-in time is not inherited.
  EXPECT_EQ(byName->LastLogin, 0);
  EXPECT_TRUE(core::Is(store_.GetUser("u1", "").error(), ErrorUserNotFound()));
}

TEST_F(RandomDbTest, GetUserLooksUpExactlyTheGivenName) {
  const std::vector<std::string> names = {"o'neil", "x' OR '1'='1", "robert'); DROP TABLE user;--", "50%_off",
                                          "Plain"};
  std::vector<RandomDbUserCtx> users;
  // Ids follow the position in the list, so "50%_off" at index 3 becomes id3 in the cases below.
  for (size_t i = 0; i < names.size(); ++i) users.push_back(makeUser("id" + std::to_string(i), names[i]));
  ASSERT_TRUE(store_.InsertUser(users));

  struct Case {
    std::string name;
    std::string wantId;  // empty: not found
  };
  // Letter case is ignored, so "O'NEIL" finds id0. The comparison is plain equality, so "50%" does
  // not match "50%_off", and the quotes have no effect on the statement.
  const std::vector<Case> cases = {
      {"o'neil", "id0"},     {"O'NEIL", "id0"}, {"x' OR '1'='1", "id1"}, {"robert'); DROP TABLE user;--", "id2"},
      {"50%_off", "id3"},    {"50%", ""},       {"plain", "id4"},        {"' OR ''='", ""},
      {"o'neil' --", ""},
  };
  for (const auto& c : cases) {
    auto got = store_.GetUser("", c.name);
    if (c.wantId.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(core::Is(got.error(), ErrorUserNotFound())) << c.name;
      EXPECT_EQ(got.error().Message(), "user not found");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->UserID, c.wantId) << c.name;
    }
  }
  auto none = store_.GetUser("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "need to specify userID or username");
}

TEST_F(RandomDbTest, MasterKeyIsTheMasterTypeEntry) {
  auto missing = store_.RandomKeyByMaster();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to find key, sql 'SELECT value FROM random WHERE type = ?' (no rows in result set)");

  {
    // The block ends before the next read, which closes the statement and the connection.
    auto other = testing::OtherWriter(path_);
    SQLite::Statement ins(other, "INSERT INTO random (userid, value, type, algo) VALUES (?, ?, ?, 'aes-gcm')");
    const uint8_t userKey[] = {9, 9};
    // Zero bytes at the start and in the middle show that the key is not cut off like a C string.
    const uint8_t masterKey[] = {0, 1, 2, 0, 255};
    ins.bind(1, "u1");
    ins.bind(2, userKey, sizeof userKey);
    ins.bind(3, EncUser);
    ins.exec();
    // A statement that has run must be reset before new values can be bound.
    ins.reset();
    ins.bind(1, "device");
    ins.bind(2, masterKey, sizeof masterKey);
    ins.bind(3, EncMaster);
    ins.exec();
  }
  auto key = store_.RandomKeyByMaster();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (core::Bytes{0, 1, 2, 0, 255}));
}

TEST_F(RandomDbTest, DeleteUserRemovesBothRowsOfThatIdOnly) {
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u1", "alice"), makeUser("u2", "bob")}));
  testing::OtherWriter(path_).exec(
      "INSERT INTO random (userid, value, type, algo) VALUES ('u1', x'01', 2, 'a'), ('u2', x'02', 2, 'a')");
  // The empty name shows that only the id decides what is deleted; the next call shows that an
  // unknown id is no error.
  ASSERT_TRUE(store_.DeleteUser(makeUser("u1", "")));
  ASSERT_TRUE(store_.DeleteUser(makeUser("nobody", "")));
  EXPECT_TRUE(core::Is(store_.GetUser("u1", "").error(), ErrorUserNotFound()));
  EXPECT_TRUE(store_.GetUser("u2", ""));
  auto other = testing::OtherWriter(path_);
  EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM random WHERE userid = 'u1'").getInt(), 0);
  EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM random WHERE userid = 'u2'").getInt(), 1);
}

TEST_F(RandomDbTest, FailedBatchChangesNothing) {
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u0", "zed", 5)}));
  testing::OtherWriter(path_).exec(
      "CREATE TRIGGER reject BEFORE INSERT ON user WHEN NEW.userid = 'bad' BEGIN SELECT RAISE(ABORT, 'rejected'); "
      "END");
  // The second entry fails after u1 was written and before u0 would be renamed. Afterwards u1 must
  // be absent and u0 must still be "zed".
  auto st = store_.InsertUser(std::vector{makeUser("u1", "alice"), makeUser("bad", "bob"), makeUser("u0", "zed2")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("entry: {bad bob Full Name false ****** ****** 0} (rejected)"),
            std::string::npos)
      << st.error().Message();
  // The SQL text in the message spells its columns with an underscore, so only a leaked value
  // could match here.
  EXPECT_EQ(st.error().Message().find("hash-"), std::string::npos);
  EXPECT_TRUE(core::Is(store_.GetUser("u1", "").error(), ErrorUserNotFound()));
  EXPECT_EQ(store_.GetUser("u0", "")->Username, "zed");
}

TEST_F(RandomDbTest, WaitsForTheOtherWritersLock) {
  auto other = testing::OtherWriter(path_);
  // Takes the write lock at once, so the insert below has to wait about 200 ms instead of failing
  // as busy.
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE user SET pw_dirty = 1");
  // Declared after the connection it uses, so the thread is joined before that connection is
  // destroyed.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u1", "alice")}));
  EXPECT_TRUE(store_.GetUser("u1", ""));
}

TEST_F(RandomDbTest, SecondInitKeepsTheOpenStore) {
  ASSERT_TRUE(store_.InsertUser(std::vector{makeUser("u1", "alice")}));
  ASSERT_TRUE(store_.InitWithPath(dir_.File("other.db")));
  EXPECT_TRUE(store_.GetUser("u1", ""));
  // The open check comes before any file is created, so the second path leaves no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("other.db")));
}

}  // namespace
}  // namespace db
