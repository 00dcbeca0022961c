// Opening the verifier store with the key the master key unwraps, and
// rebuilding a store file that cannot be opened.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "service/session.h"
#include "test_support/test_support.h"
#include "utils/utils.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace service {
namespace {

namespace fs = std::filesystem;

// Each test starts with an open random.db that has no device random key, and with a master key of
// 32 bytes 0x11. Tests that need an existing key call StoreRandomKey before initializeVerifierDb.
class VerifierDbInitTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "data");
    testsupport::Put(UseAccountsRoot() / "etc/passwd",
                     "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n", 0644);
    // Must come before StoreRandomKey, which opens the file without the create flag and inserts
    // into a table that has to exist.
    ASSERT_TRUE(db::RandomDb().Init());
    // The same bytes as the default argument of StoreRandomKey, so that a key stored with the
    // default can be unwrapped.
    core::Bytes master(32, 0x11);
    ASSERT_TRUE(crypto::MasterProtector().Set(master));
  }

  // The sign-in side's device random key, sealed with `master`.
  void StoreRandomKey(const core::Bytes& master = core::Bytes(32, 0x11)) {
    // The row goes in through plain SQL rather than through RandomDb, as a foreign writer would do
    // it. Type 1 is the type that MasterTypeValues selects.
    const core::Bytes random(32, 0x22);
    auto sealed = crypto::Encrypt(random, master).value();
    SQLite::Database h((data_ / "random.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement ins(h, "INSERT INTO random (userid, value, type, algo) VALUES ('d', ?, 1, 'x')");
    ins.bind(1, sealed.data(), static_cast<int>(sealed.size()));
    ins.exec();
  }

  // The values of the master-type entries, as stored.
  std::vector<core::Bytes> MasterTypeValues() const {
    // Reads the file over its own read-only connection, so the tests compare the sealed bytes as
    // stored and not what RandomDb reports.
    SQLite::Database h((data_ / "random.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(h, "SELECT value FROM random WHERE type = 1");
    std::vector<core::Bytes> out;
    while (q.executeStep()) {
      const auto* p = static_cast<const uint8_t*>(q.getColumn(0).getBlob());
      out.emplace_back(p, p + q.getColumn(0).getBytes());
    }
    return out;
  }

  std::string VerifierPath() const { return (data_ / "data/verifier.db").string(); }
  // The explicit length 16 keeps the closing NUL, which belongs to the SQLite header. If the file
  // is missing, head stays all NUL and the comparison fails.
  bool IsSqliteFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), 16);
    return head == std::string("SQLite format 3\0", 16);
  }

};

TEST_F(VerifierDbInitTest, OpensANewStoreAndRecordsItsVersion) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "a new verifier store is shared with the service account through its file-encryption certificate, which Wine has not got";
#endif
  StoreRandomKey();
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_TRUE(IsSqliteFile(VerifierPath()));
  // The number is written out here, so a change of updater::VerifierdbVersion has to be repeated
  // in this line.
  EXPECT_EQ(utils::ReadFileToBytes((data_ / "verifierdb_version").string()).value(), "3");
}

TEST_F(VerifierDbInitTest, DamagedFileIsMovedAsideAndRecreatedEmpty) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "a new verifier store is shared with the service account through its file-encryption certificate, which Wine has not got";
#endif
  StoreRandomKey();
  // 8192 bytes of 'x' carry no SQLite header, so the file cannot be opened as a database. The
  // journal beside it checks that the leftovers of the old file are dealt with too.
  std::ofstream(VerifierPath()) << std::string(8192, 'x');
  std::ofstream(VerifierPath() + "-wal") << "stale journal";
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_TRUE(IsSqliteFile(VerifierPath()));
  EXPECT_FALSE(db::VerifierDb().GetByUserID("anyone").has_value());
  // LastCheck gives the name the old file was kept under. Its content must be the original bytes,
  // because the file is kept for inspection.
  const std::string aside = db::VerifierDb().LastCheck().movedAside;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(testsupport::Slurp(aside), std::string(8192, 'x'));
  // The stale journal is never replayed into the new file.
  EXPECT_NE(testsupport::Slurp(VerifierPath() + "-wal"), "stale journal");
}

TEST_F(VerifierDbInitTest, NoNewRandomKeyWhileTheOldOneIsLostWithADamagedStore) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "a new verifier store is shared with the service account through its file-encryption certificate, which Wine has not got";
#endif
  // SetUp has already opened random.db, so the stores are reset before the file is overwritten and
  // Init runs again on the damaged bytes.
  db::ResetForTest();
  std::ofstream(data_ / "random.db") << std::string(8192, 'x');  // key rows unreadable
  ASSERT_TRUE(db::RandomDb().Init());
  ASSERT_FALSE(db::RandomDb().KeysLostIn().empty());
  // deviceRandomKey finds no row, but KeysLostIn names a damaged store, so it fails before a new
  // key is made. The empty list below confirms that nothing was stored.
  auto s = initializeVerifierDb();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("lost with the damaged store"), std::string::npos) << s.error().Message();
  EXPECT_TRUE(MasterTypeValues().empty());
  // The administrator accepts a new key by removing the note.
  fs::remove(data_ / "random.db.keys-lost");
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_EQ(MasterTypeValues().size(), 1u);
}

// The first call finds neither a key nor a note of a lost one, so it creates a key, which has to
// decrypt to 32 bytes under the master key of SetUp.
TEST_F(VerifierDbInitTest, MissingRandomKeyIsCreatedOnceUnderTheMasterKey) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "a new verifier store is shared with the service account through its file-encryption certificate, which Wine has not got";
#endif
  ASSERT_TRUE(initializeVerifierDb());
  auto first = MasterTypeValues();
  ASSERT_EQ(first.size(), 1u);
  auto plain = crypto::Decrypt(first[0], core::Bytes(32, 0x11));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->size(), 32u);
  EXPECT_NE(*plain, core::Bytes(32, 0));

  // The second call finds the row and returns it. Comparing the sealed bytes, not the decrypted
  // key, would also reveal the same key being sealed anew.
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_EQ(MasterTypeValues(), first);
}

TEST_F(VerifierDbInitTest, RandomKeyOfAnotherWriterIsKept) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "a new verifier store is shared with the service account through its file-encryption certificate, which Wine has not got";
#endif
  StoreRandomKey();
  auto before = MasterTypeValues();
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_EQ(MasterTypeValues(), before);
}

// The key is sealed with 0x33 bytes while the master key is 0x11 bytes, so MasterDecrypt fails.
// initializeVerifierDb returns there, before it updates, opens or moves the verifier store. A
// wrong master key must therefore cost neither the stored key nor the verifier file.
TEST_F(VerifierDbInitTest, RandomKeyUnderAnotherMasterKeyIsAnErrorAndLeavesBoth) {
  StoreRandomKey(core::Bytes(32, 0x33));
  auto before = MasterTypeValues();
  // This text is no SQLite file, so reaching the rebuild step would move it aside and the
  // comparison below would fail.
  std::ofstream(VerifierPath()) << "not touched";
  auto s = initializeVerifierDb();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("Failed to decrypt"), std::string::npos) << s.error().Message();
  EXPECT_EQ(utils::ReadFileToBytes(VerifierPath()).value(), "not touched");
  EXPECT_EQ(MasterTypeValues(), before);
}

}  // namespace
}  // namespace service
