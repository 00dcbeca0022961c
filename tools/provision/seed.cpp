#include "seed.h"

#include <openssl/rand.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/base64.h"
#include "crypto/crypto.h"
#include "db/db.h"

namespace provision {

core::Status SeedRandomKey(const std::string& masterKeyB64) {
  auto master = core::Base64Decode(masterKeyB64);
  if (!master || (master->size() != 16 && master->size() != 24 && master->size() != 32))
    return core::Fail("the master key must be base64 of 16, 24 or 32 bytes");
  auto path = db::GetRandomDbPath();
  if (!path) return core::Fail(path.error());
  {
    // Creates the tables exactly as the agent does.
    db::RandomDbStore store;
    if (auto s = store.InitWithPath(*path); !s) return s;
  }
  core::Bytes random(32);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return core::Fail("random source failed");
  auto sealed = crypto::Encrypt(random, *master);
  OPENSSL_cleanse(random.data(), random.size());
  OPENSSL_cleanse(master->data(), master->size());
  if (!sealed) return core::Fail(sealed.error());
  try {
    SQLite::Database dbh(*path, SQLite::OPEN_READWRITE);
    dbh.setBusyTimeout(5000);
    SQLite::Statement ins(dbh,
                          "INSERT OR REPLACE INTO random (userid, value, type, algo) "
                          "VALUES ('device', ?, 1, 'aes-gcm')");
    ins.bind(1, sealed->data(), static_cast<int>(sealed->size()));
    ins.exec();
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("store the random key in {}: {}", *path, e.what()));
  }
  return {};
}

}  // namespace provision
