/*
 * Exercises the verifier store on real files, checking who may open them, what survives a failed
 * write and what a lookup returns. The fixture gives each test its own store folder and its own
 * accounts root, so the service account can be present or missing as the test needs. Records made
 * by makeUser go in through the store; results are read back through it, through the files' access
 * lists, or by a child process running as the service account. That child changes its user id, so
 * the test needs the privilege to do so. Tests of batches use the process-wide store, which must
 * be reset afterwards.
 */
#include <stdlib.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "db/base_db.h"
#include "db/db.h"
#include "db/test_util.h"
#include "srp/srp.h"

namespace db {
namespace {

using testing::TempDir;
using user::context::UserCtx;

// Written to the test's passwd file; the expected access list text in the side-file test repeats
// the number, so change both together.
constexpr uid_t kServiceUid = 4242;

UserCtx makeUser(std::string id, std::string name) {
  UserCtx c;
  c.UserID = std::move(id);
  c.Username = std::move(name);
  // Built from the stored field, because the name argument has already been moved from.
  c.DisplayName = "Display " + c.Username;
  c.HashType = "secret-hash-type";
  c.HashMeta = "secret-hash-meta";
  // Not a hexadecimal number, so Insert's range check lets it through. The shared "secret" prefix
  // lets the masking test search an error message for any leaked field.
  c.SrpVerifier = "secret-verifier";
  c.SrpSalt = "secret-salt";
  c.UserStatus = "Active";
  c.UID = 1001;
  c.GID = 1002;
  c.TOTPKey = "secret-totp";
  c.Privilege = "general";
  c.Version = 7;
  return c;
}

// Whether the file's access list grants `uid` read and write, and what the
// owning group gets.
struct AclView {
  bool serviceRw = false;
  unsigned groupPerms = 0;
};

AclView aclOf(const std::string& path) {
  AclView v;
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  // An unreadable list gives the default view: no grant and no group rights.
  if (acl == nullptr) return v;
  acl_entry_t entry;
  // The call returns 1 while there are entries; the end of the list and an error both stop the
  // loop.
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(entry, &tag);
    acl_permset_t ps;
    acl_get_permset(entry, &ps);
    // Read counts 4 and write 2, so read and write together make 6. Execute is not looked at.
    unsigned perms = (acl_get_perm(ps, ACL_READ) ? 4 : 0) | (acl_get_perm(ps, ACL_WRITE) ? 2 : 0);
    if (tag == ACL_USER) {
      // The qualifier is an allocated copy that has to be freed; named-user entries have one, the
      // owning group's entry does not.
      auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
      if (*q == kServiceUid && perms == 6) v.serviceRw = true;
      acl_free(q);
    } else if (tag == ACL_GROUP_OBJ) {
      // Taken from the entry itself, because once a list has a mask the group bits of the file
      // mode show the mask instead.
      v.groupPerms = perms;
    }
  }
  acl_free(acl);
  return v;
}

class VerifierDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(accounts_.File("etc"));
    setAccounts(true);
    path_ = dir_.File("verifier.db");
  }

  void setAccounts(bool withServiceAccount) {
    // Rewrites the whole file, so passing false removes an account written earlier.
    std::ofstream out(accounts_.File("etc/passwd"), std::ios::trunc);
    out << "root:x:0:0:root:/root:/bin/sh\n";
    if (withServiceAccount) out << "zezazezuvodezo:x:" << kServiceUid << ":" << kServiceUid << "::/:/bin/false\n";
  }

  TempDir dir_;
  TempDir accounts_;
  // Must stay declared after accounts_, whose path it reads while being constructed.
  testsupport::ScopedEnv accountsRoot_{"PLENX_ACCOUNTS_ROOT", accounts_.Path().string()};
  std::string path_;
  crypto::Protector key_;
};

TEST_F(VerifierDbTest, NewFileIsSharedWithServiceAccountOnlyOnCreation) {
  {
    VerifierDbStore store;
    ASSERT_TRUE(store.InitWithPath(key_, path_));
    // The insert puts pages into the log, so that the side file checked below exists and holds
    // user data.
    ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice")}));
    EXPECT_TRUE(aclOf(path_).serviceRw);
    EXPECT_EQ(aclOf(path_).groupPerms, 0u);
    EXPECT_EQ(testing::ModeOf(path_) & 07, 0u);
    // The side files that hold the same pages get the same list, not the
    // mask bits as group rights.
    ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
    EXPECT_TRUE(aclOf(path_ + "-wal").serviceRw);
    EXPECT_EQ(aclOf(path_ + "-wal").groupPerms, 0u);
    EXPECT_EQ(testing::ModeOf(path_ + "-wal") & 07, 0u);
  }
  // Take the grant away: opening the existing file must not add it again.
  acl_t plain = acl_from_mode(0600);
  ASSERT_EQ(acl_set_file(path_.c_str(), ACL_TYPE_ACCESS, plain), 0);
  acl_free(plain);
  VerifierDbStore again;
  // The file grant is applied just when the store creates the file, so an administrator's later
  // change to it stays in force.
  ASSERT_TRUE(again.InitWithPath(key_, path_));
  EXPECT_FALSE(aclOf(path_).serviceRw);
  auto users = again.ListUsers();
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 1u);
}

TEST_F(VerifierDbTest, ServiceAccountReadsWithNoSideFilesPresent) {
  {
    VerifierDbStore store;
    ASSERT_TRUE(store.InitWithPath(key_, path_));
    ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice"), makeUser("u2", "bob")}));
  }
  // The last connection closed: SQLite removed the side files.
  ASSERT_FALSE(std::filesystem::exists(path_ + "-wal"));
  ASSERT_FALSE(std::filesystem::exists(path_ + "-shm"));

  // The folder: the service account may create side files, and the ones the
  // agent creates are open to it; nobody else gains anything.
  const std::string folder = dir_.Path();
  EXPECT_EQ(testing::ModeOf(folder) & 07, 0u);
  acl_t def = acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT);
  ASSERT_NE(def, nullptr);
  char* text = acl_to_any_text(def, nullptr, ',', TEXT_NUMERIC_IDS);
  // This is what new files in the folder inherit. The service account has rw- without execute,
  // because its execute grant is made for the folder alone, with inheritance 0. The mask rw- is
  // the union of that entry and the group's empty one.
  EXPECT_STREQ(text, "user::rwx,user:4242:rw-,group::---,mask::rw-,other::---");
  acl_free(text);
  acl_free(def);

  // The read as the service account's uid, as the sign-in side does it.
  int pipefd[2];
  // The child reports through a pipe, since a failed expectation there would not reach the
  // parent's test result.
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    std::string result;
    // The group goes first: after giving up its user id the process may no longer change groups.
    if (setresgid(kServiceUid, kServiceUid, kServiceUid) != 0 || setresuid(kServiceUid, kServiceUid, kServiceUid) != 0) {
      result = "setresuid failed";
    } else {
      try {
        // Opened for writing although it just reads: in WAL mode the reader has to create the
        // missing side files.
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        SQLite::Statement q(db, "SELECT count(*) FROM user_table");
        result = q.executeStep() ? std::to_string(q.getColumn(0).getInt()) : "no row";
      } catch (const std::exception& e) {
        result = e.what();
      }
    }
    (void)!write(pipefd[1], result.data(), result.size());
    // Leaves without running destructors, which would delete the temporary folders the parent
    // still uses.
    _exit(0);
  }
  // While the parent holds the write end, the read loop below would never see the end of the data.
  close(pipefd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Two rows were stored. Any other text is the child's own error, shown by the failed comparison.
  EXPECT_EQ(got, "2");

  // The agent goes on using the store after the reader.
  VerifierDbStore again;
  ASSERT_TRUE(again.InitWithPath(key_, path_));
  ASSERT_TRUE(again.Insert(std::vector{makeUser("u3", "carol")}));
  EXPECT_EQ(again.ListUsers()->size(), 3u);
}

TEST_F(VerifierDbTest, CreationWithoutServiceAccountFailsAndLeavesNoFile) {
  setAccounts(false);
  VerifierDbStore store;
  auto st = store.InitWithPath(key_, path_);
  ASSERT_FALSE(st);
  // Sharing the folder comes before the file is created, so the missing account stops the opening
  // at that step.
  EXPECT_NE(st.error().Message().find("Unable to find cert for 'zezazezuvodezo'"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto list = store.ListUsers();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("hasn't been initialized"), std::string::npos);

  // Once the account exists, the next attempt creates and shares the file.
  setAccounts(true);
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  EXPECT_TRUE(aclOf(path_).serviceRw);
}

TEST_F(VerifierDbTest, SharedMemoryConnectionNeverGetsFileAccess) {
  setAccounts(false);  // the access step would fail if it ran
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, kMemoryDbName));
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice")}));
  auto got = store.GetByUserID("u1");
  ASSERT_TRUE(got);
  // Compares the whole record, so each column must survive the trip through the table.
  EXPECT_EQ(*got, makeUser("u1", "alice"));
}

TEST_F(VerifierDbTest, BatchWithFailingEntryStoresNothingAndMasksSecrets) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  {
    // A trigger set from a second connection makes one chosen id fail inside SQLite, after its
    // values have been bound.
    auto other = testing::OtherWriter(path_);
    other.exec(
        "CREATE TRIGGER reject BEFORE INSERT ON user_table WHEN NEW.userid = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'rejected'); END");
  }
  // The failing entry stands second, so the row of u1 is already written and has to be undone.
  std::vector batch{makeUser("u1", "alice"), makeUser("bad", "bob"), makeUser("u3", "carol")};
  auto st = store.Insert(batch);
  ASSERT_FALSE(st);
  // Five fields are masked: hash type, hash metadata, verifier, salt and TOTP key. The other eight
  // appear as stored, and the confirmation time is not part of the entry.
  const std::string want =
      "fill statement failed, sql: 'INSERT OR REPLACE INTO user_table (userid, username, display_name, hash_type, "
      "hash_meta, srp_verifier, srp_salt, user_status, uid, gid, totp_key, privilege, version, confirmed_at) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', entry: {bad bob Display bob ****** ****** ****** ****** Active "
      "1001 1002 ****** general 7} (rejected)";
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(st.error().Message().find("secret"), std::string::npos);
  auto users = store.ListUsers();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());

  // The store is usable afterwards: no transaction was left open.
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice")}));
  // Delete matches on the userid alone, so the name may be blank, and an id that was never stored
  // is no error.
  ASSERT_TRUE(store.Delete(std::vector{makeUser("u1", ""), makeUser("never-stored", "")}));
  EXPECT_TRUE(store.ListUsers()->empty());
}

// Inside a batch each call fails alone (a one-entry call, which needs no
// savepoint of its own, as well as a call of many entries, all or none) and
// leaves the batch's other writes in place; a batch not committed keeps none.
TEST_F(VerifierDbTest, BatchKeepsEveryCallButTheFailingOne) {
  // Resets the process-wide store even when an assertion leaves the test early. Declared first, it
  // runs after the batches have ended.
  struct Closed {
    ~Closed() { ResetForTest(); }
  } closed;
  ASSERT_TRUE(VerifierDb().InitWithPath(key_, path_));
  testing::OtherWriter(path_).exec(
      "CREATE TRIGGER reject BEFORE INSERT ON user_table WHEN NEW.userid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'rejected'); END");
  auto ids = [] {
    std::vector<std::string> out;
    auto users = VerifierDb().ListUsers();
    if (users)
      for (const auto& u : *users) out.push_back(u.UserID);
    return out;
  };
  {
    UserBatch batch;
    EXPECT_TRUE(VerifierDb().Insert(std::vector{makeUser("u1", "alice")}));
    EXPECT_FALSE(VerifierDb().Insert(std::vector{makeUser("bad", "bob")}));
    // Here u2 is valid but shares its call with the failing entry, so it is undone too, while u1
    // from an earlier call stays.
    EXPECT_FALSE(VerifierDb().Insert(std::vector{makeUser("u2", "dave"), makeUser("bad", "bob")}));
    EXPECT_TRUE(VerifierDb().Insert(std::vector{makeUser("u3", "carol")}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"u1", "u3"}));  // reads see the batch
    ASSERT_TRUE(batch.Commit());
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"u1", "u3"}));
  {
    // No Commit follows, so the end of the scope drops u4 although its insert succeeded.
    UserBatch batch;
    ASSERT_TRUE(VerifierDb().Insert(std::vector{makeUser("u4", "erin")}));
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"u1", "u3"}));
}

TEST_F(VerifierDbTest, NameDifferingOnlyInCaseReplacesOtherUser) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "Alice"), makeUser("u2", "bob")}));
  // Usernames are unique without regard to case, and INSERT OR REPLACE deletes the row in
  // conflict: u1 goes, u9 comes, and the count stays at two.
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u9", "ALICE")}));
  auto users = store.ListUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  auto replaced = store.GetByUserID("u1");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(core::Is(replaced.error(), ErrorUserNotFound()));
  EXPECT_EQ(store.GetByUserID("u9")->Username, "ALICE");
}

// A verifier of 0, 1 or a multiple of N signs anybody in: such a record is
// refused, also over a stored good copy, while the rest of the call is kept.
TEST_F(VerifierDbTest, VerifierOutsideOneToNIsNotStored) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  const std::string n = srp::KnownGroups().at(srp::RFC5054Group2048).n.Hex();
  const std::string good = srp::PasswordVerifier("0a0b", "u-good", "pw");
  auto withVerifier = [](std::string id, std::string name, std::string v) {
    UserCtx c = makeUser(std::move(id), std::move(name));
    c.SrpVerifier = std::move(v);
    return c;
  };
  // "01" checks that a leading zero does not hide the value 1. Appending a hexadecimal 0 to N
  // multiplies it by 16, which is still a multiple of N.
  const struct {
    const char* name;
    std::string verifier;
    bool stored;
  } rows[] = {{"zero", "0", false},         {"one", "01", false},  {"N", n, false},
              {"N with prefix", "0x" + n, false}, {"2N", n + "0", false}, {"in range", good, true},
              {"no password yet", "", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a stored good copy, so a refusal must also remove that copy and not
    // merely skip the write.
    ASSERT_TRUE(store.Insert(std::vector{withVerifier("u1", "alice", good)}));
    ASSERT_TRUE(store.Insert(std::vector{withVerifier("u1", "alice", r.verifier), makeUser("u2", "bob")}));
    auto got = store.GetByUserID("u1");
    EXPECT_EQ(static_cast<bool>(got), r.stored);
    if (got) {
      EXPECT_EQ(got->SrpVerifier, r.verifier);
    }
    EXPECT_TRUE(store.GetByUserID("u2"));
  }
}

TEST_F(VerifierDbTest, LooksUpIdsWithQuotesAndKeywordsExactly) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  const std::vector<std::string> ids = {"o'brien", "x' OR '1'='1", "a\"; DROP TABLE user_table; --", "plain"};
  std::vector<UserCtx> users;
  for (size_t i = 0; i < ids.size(); ++i) users.push_back(makeUser(ids[i], "user" + std::to_string(i)));
  ASSERT_TRUE(store.Insert(users));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto got = store.Get(ids[i]);
    ASSERT_TRUE(got) << ids[i];
    ASSERT_EQ(got->size(), 1u) << ids[i];
    EXPECT_EQ(got->front(), users[i]);
  }
  // Each of these would match something if the id were pasted into the SQL or compared with LIKE;
  // as a bound value it equals no stored id.
  for (const std::string unknown : {"' OR ''='", "o'brien'", "%"}) {
    auto got = store.GetByUserID(unknown);
    ASSERT_FALSE(got) << unknown;
    EXPECT_TRUE(core::Is(got.error(), ErrorUserNotFound())) << unknown;
  }
  EXPECT_EQ(store.ListUsers()->size(), ids.size());
}

TEST_F(VerifierDbTest, IdsBeyondThirtyTwoBitsRoundTrip) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  UserCtx big = makeUser("u1", "alice");
  // Above 4,294,967,295, so it would not survive a 32-bit field. The other values are the ends of
  // the 64-bit range and -1.
  big.UID = 5'000'000'000;
  big.GID = std::numeric_limits<int64_t>::max();
  UserCtx negative = makeUser("u2", "bob");
  negative.UID = std::numeric_limits<int64_t>::min();
  negative.GID = -1;
  ASSERT_TRUE(store.Insert(std::vector{big, negative}));
  for (const auto& want : {big, negative}) {
    auto got = store.GetByUserID(want.UserID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(VerifierDbTest, EmptyTableListsNothing) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  auto all = store.Get("");
  // A listing without rows succeeds with an empty vector; GetByUserID turns the same outcome into
  // "not found".
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(VerifierDbTest, UnreadableRowEndsListingWithError) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice")}));
  // SQLite keeps text that is no number as text even in an INTEGER column, so the update succeeds
  // and the fault shows when the row is read.
  testing::OtherWriter(path_).exec("UPDATE user_table SET uid = 'not a number'");
  auto got = store.ListUsers();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("row error"), std::string::npos) << got.error().Message();
}

TEST_F(VerifierDbTest, ReopeningReplacesTheHandle) {
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice")}));
  const std::string second = dir_.File("second.db");
  ASSERT_TRUE(store.InitWithPath(key_, second));
  // The row went into the first file, so an empty listing proves that reads now go to the second.
  EXPECT_TRUE(store.ListUsers()->empty());
}

// The directory's records take the clock's time; rows that only follow a
// local account keep theirs.
TEST_F(VerifierDbTest, ConfirmationTimeFollowsTheDirectorysRecordsOnly) {
  core::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  core::SetClockForTest(&clock);
  // Declared after the clock and so destroyed before it, which keeps the global pointer from
  // outliving the object.
  struct Restore {
    ~Restore() { core::SetClockForTest(nullptr); }
  } restore;
  VerifierDbStore store;
  ASSERT_TRUE(store.InitWithPath(key_, path_));
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice"), makeUser("u2", "bob")}));
  EXPECT_EQ(store.ConfirmedAt("u1").value_or(-1), 1'800'000'000);

  clock.Advance(std::chrono::hours(50));
  ASSERT_TRUE(store.Insert(std::vector{makeUser("u1", "alice")}));  // confirmed again
  UserCtx moved = makeUser("u2", "bob-1000");
  // Rewrite replaces the whole row but copies the time already stored under the same userid, so
  // the name changes and the time does not.
  ASSERT_TRUE(store.Rewrite(std::vector{moved}));
  // 50 hours are 180,000 seconds, giving 1,800,180,000.
  EXPECT_EQ(store.ConfirmedAt("u1").value_or(-1), 1'800'000'000 + 50 * 3600);
  EXPECT_EQ(store.ConfirmedAt("u2").value_or(-1), 1'800'000'000);
  EXPECT_EQ(store.GetByUserID("u2").value_or(UserCtx{}), moved);
  // A userid never confirmed has no time; an unknown one no row.
  ASSERT_TRUE(store.Rewrite(std::vector{makeUser("u3", "carol")}));
  // The stored time is NULL and reads as 0; the fallback of -1 keeps a failed lookup apart from
  // that.
  EXPECT_EQ(store.ConfirmedAt("u3").value_or(-1), 0);
  auto none = store.ConfirmedAt("nobody");
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrorUserNotFound()));
}

}  // namespace
}  // namespace db
