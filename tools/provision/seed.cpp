/*
 * Turns base64 text into a master key, seals a newly made random key under it and stores the
 * result in the random database, giving up at the first step that fails.
 */
#include "seed.h"

#include "core/base64.h"
#include "core/wipe.h"
#include "crypto/crypto.h"
#include "db/db.h"

namespace provision {

core::Status SeedRandomKey(const std::string& masterKeyB64) {
  auto master = core::Base64Decode(masterKeyB64);
  // The size is tested only after a successful decode; a 20-byte key, say, stops here before the
  // database is touched.
  if (!master || (master->size() != 16 && master->size() != 24 && master->size() != 32))
    return core::Fail("the master key must be base64 of 16, 24 or 32 bytes");
  core::WipeOnExit wipe{*master};
  auto path = db::GetRandomDbPath();
  if (!path) return core::Fail(path.error());
  // Creates the tables exactly as the agent does.
  db::RandomDbStore store;
  if (auto s = store.InitWithPath(*path); !s) return s;
  auto sealed = crypto::NewSealedRandomKey(*master);
  if (!sealed) return core::Fail(sealed.error());
  auto put = store.PutRandomKeyByMaster(*sealed, true);
  if (!put) return core::Fail(core::Wrapf("store the random key in {} ({})", *path, put.error()));
  return {};
}

}  // namespace provision
