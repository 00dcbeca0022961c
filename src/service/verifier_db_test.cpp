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

namespace service {
namespace {

namespace fs = std::filesystem;

class VerifierDbInitTest : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "data");
    testsupport::Put(UseAccountsRoot() / "etc/passwd",
                     "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n", 0644);
    ASSERT_TRUE(db::RandomDb().Init());
    core::Bytes master(32, 0x11);
    ASSERT_TRUE(crypto::MasterProtector().Set(master));
  }

  // The sign-in side's device random key, sealed with the master key.
  void StoreRandomKey() {
    const core::Bytes master(32, 0x11);
    const core::Bytes random(32, 0x22);
    auto sealed = crypto::Encrypt(random, master).value();
    SQLite::Database h((data_ / "random.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement ins(h, "INSERT INTO random (userid, value, type, algo) VALUES ('d', ?, 1, 'x')");
    ins.bind(1, sealed.data(), static_cast<int>(sealed.size()));
    ins.exec();
  }

  std::string VerifierPath() const { return (data_ / "data/verifier.db").string(); }
  bool IsSqliteFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), 16);
    return head == std::string("SQLite format 3\0", 16);
  }

};

TEST_F(VerifierDbInitTest, OpensANewStoreAndRecordsItsVersion) {
  StoreRandomKey();
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_TRUE(IsSqliteFile(VerifierPath()));
  EXPECT_EQ(utils::ReadFileToBytes((data_ / "verifierdb_version").string()).value(), "2");
}

TEST_F(VerifierDbInitTest, DamagedFileIsDeletedAndRecreatedEmpty) {
  StoreRandomKey();
  std::ofstream(VerifierPath()) << std::string(8192, 'x');
  std::ofstream(VerifierPath() + "-wal") << "stale journal";
  ASSERT_TRUE(initializeVerifierDb());
  EXPECT_TRUE(IsSqliteFile(VerifierPath()));
  EXPECT_FALSE(db::VerifierDb().GetByUserID("anyone").has_value());
}

TEST_F(VerifierDbInitTest, MissingStoreKeyIsAnErrorAndLeavesTheFile) {
  std::ofstream(VerifierPath()) << "not touched";
  auto s = initializeVerifierDb();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("failed to find key"), std::string::npos) << s.error().Message();
  EXPECT_EQ(utils::ReadFileToBytes(VerifierPath()).value(), "not touched");
}

}  // namespace
}  // namespace service
