/*
 * Keeps the simulator's devices, users and forbidden names in memory and answers the agent's
 * questions from them. Devices from files and from registrations all pass through AddDevice, which
 * merges them by uuid; users stay as JSON records, with a password turned into an SRP salt and
 * verifier before it is stored. LoadDirectory and AddRegistration leave missing master keys empty,
 * so FillMissingMasterKeys must run after them and before MetaKeyAnswer. Seal and Open are the
 * AES-GCM pair for wrapped values, and MetaKeyAnswer uses Seal to wrap a master key.
 */
#include "directory.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "srp/srp.h"

namespace cloudsim {
namespace {

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value and becomes an
// error with the path.
core::Result<Json> readJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::Fail(core::Errorf("open {}: cannot read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return core::Fail(core::Errorf("{}: not valid JSON", path));
  return j;
}

// A missing key, a value that is no string and a j that is no object all read as empty, so callers
// need only one test for "not given".
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The size check comes first because std::equal reads b for the full length of a. The casts matter
// too: tolower is undefined for negative char values, which bytes above 0x7f can be.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The key length alone picks the AES variant; null means the length fits none, and callers turn
// that into an error.
const EVP_CIPHER* gcmFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// The result is a 12-byte nonce, the ciphertext and a 16-byte tag, so 32 plain bytes give 60. The
// nonce is drawn anew for each call, since GCM breaks down when one repeats under the same key.
core::Result<core::Bytes> Seal(const core::Bytes& key, const core::Bytes& plain) {
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) return core::Fail(core::Errorf("invalid key size {}", key.size()));
  core::Bytes out(12 + plain.size() + 16);
  if (RAND_bytes(out.data(), 12) != 1) return core::Fail(core::Error("no random bytes"));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM ciphertext is as long as the plaintext and the final step adds no bytes, so the tag's
  // place follows from plain.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) != 1)
    return core::Fail(core::Error("seal failed"));
  return out;
}

// Takes apart what Seal builds: 60 sealed bytes give n = 32. Exactly 28 bytes is valid and opens
// to an empty value.
core::Result<core::Bytes> Open(const core::Bytes& key, const core::Bytes& sealed) {
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) return core::Fail(core::Errorf("invalid key size {}", key.size()));
  if (sealed.size() < 28) return core::Fail(core::Error("sealed value too short"));
  size_t n = sealed.size() - 28;
  core::Bytes out(n);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  core::Bytes tag(sealed.end() - 16, sealed.end());
  // The tag must be set before the final step, which checks it. Until then the bytes in out are
  // unverified, so they are returned only when the whole chain succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + 12, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1)
    return core::Fail(core::Error("message authentication failed"));
  return out;
}

// Adds a device or updates the one with the same uuid. Empty or missing fields leave the stored
// value alone, so a directory file and a registration can each supply part of a device.
core::Status Directory::AddDevice(const Json& j, std::string_view where) {
  if (!j.is_object()) return core::Fail(core::Errorf("{}: a device must be an object", where));
  std::string uuid = str(j, "uuid");
  if (uuid.empty()) return core::Fail(core::Errorf("{}: device without \"uuid\"", where));
  Device* d = Find(uuid);
  if (!d) {
    devices_.push_back(Device{});
    d = &devices_.back();
    d->uuid = uuid;
  }
  if (auto t = str(j, "tenant"); !t.empty()) d->tenant = t;
  if (auto k = str(j, "public_key"); !k.empty()) d->publicKeyPem = k;
  if (auto s = str(j, "status"); !s.empty()) d->status = s;
  for (auto [key, field] : {std::pair{"key2", &d->key2}, std::pair{"master_key", &d->masterKey}}) {
    auto text = str(j, key);
    if (text.empty()) continue;
    auto b = core::Base64Decode(text);
    if (!b) return core::Fail(core::Errorf("{}: \"{}\" is not base64", where, key));
    *field = std::move(*b);
  }
  // An empty master key is accepted here, to be filled in later. The length of key2 is checked
  // only when Seal uses it.
  if (!d->masterKey.empty() && !gcmFor(d->masterKey.size()))
    return core::Fail(core::Errorf("{}: master_key must be 16, 24 or 32 bytes", where));
  return core::Ok();
}

// A section that is missing or no array is skipped, but a bad device or user stops the load;
// entries read before it stay. Strings are the only forbidden entries taken.
core::Status Directory::LoadDirectory(const std::string& path) {
  auto j = readJson(path);
  if (!j) return core::Fail(j.error());
  if (!j->is_object()) return core::Fail(core::Errorf("{}: top level must be an object", path));
  if (auto it = j->find("devices"); it != j->end() && it->is_array())
    for (const auto& d : *it)
      if (auto s = AddDevice(d, path); !s) return s;
  if (auto it = j->find("users"); it != j->end() && it->is_array())
    for (const auto& u : *it)
      if (auto s = PutUser(u); !s) return core::Fail(core::Errorf("{}: {}", path, s.error()));
  if (auto it = j->find("forbidden"); it != j->end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) forbidden_.push_back(f.get<std::string>());
  return core::Ok();
}

// Stricter than AddDevice: all four fields must be non-empty strings. A top level that is no
// object fails at "tenant", as str finds nothing in it.
core::Status Directory::AddRegistration(const std::string& path) {
  auto j = readJson(path);
  if (!j) return core::Fail(j.error());
  for (const char* key : {"tenant", "uuid", "public_key", "key2"})
    if (str(*j, key).empty()) return core::Fail(core::Errorf("{}: registration without \"{}\"", path, key));
  return AddDevice(*j, path);
}

// Same four fields as AddRegistration, from a record already parsed. It fills master keys itself,
// so MetaKeyAnswer can serve the new device at once.
core::Status Directory::Register(const Json& record, std::string_view where) {
  if (!record.is_object()) return core::Fail(core::Errorf("{}: a registration record is an object", where));
  for (const char* key : {"tenant", "uuid", "public_key", "key2"})
    if (str(record, key).empty()) return core::Fail(core::Errorf("{}: registration without \"{}\"", where, key));
  if (auto st = AddDevice(record, where); !st) return st;
  FillMissingMasterKeys();
  return core::Ok();
}

// Keys already set are kept, so repeated calls don't change a device's key. 32 bytes selects
// AES-256 in gcmFor.
void Directory::FillMissingMasterKeys() {
  for (auto& d : devices_) {
    if (!d.masterKey.empty()) continue;
    d.masterKey.resize(32);
    RAND_bytes(d.masterKey.data(), 32);
  }
}

// The pointer leads into the list itself; don't keep it across calls that add devices.
const Device* Directory::Find(const std::string& uuid) const {
  for (const auto& d : devices_)
    if (d.uuid == uuid) return &d;
  return nullptr;
}
Device* Directory::Find(const std::string& uuid) {
  for (auto& d : devices_)
    if (d.uuid == uuid) return &d;
  return nullptr;
}

// key2 is the wrapping key and the master key is the content. A 32-byte master key seals to 60
// bytes, which is 80 base64 characters.
core::Result<Json> Directory::MetaKeyAnswer(const Device& d) const {
  if (d.key2.empty()) return core::Fail(core::Errorf("device {} has no key2", d.uuid));
  auto sealed = Seal(d.key2, d.masterKey);
  if (!sealed) return core::Fail(sealed.error());
  return Json{{"key", core::Base64Encode(*sealed)}};
}

namespace {

// Applies a password by the directory's scheme (with the record's
// "srpSalt" when it has one); the password goes no further.
core::Status applyPassword(Json& user) {
  auto it = user.find("password");
  if (it == user.end()) return core::Ok();
  if (!it->is_string()) return core::Fail(core::Error("\"password\" must be a string"));
  // Copied before the erase, which invalidates the iterator.
  const std::string password = it->get<std::string>();
  user.erase(it);
  std::string salt = str(user, "srpSalt");
  if (salt.empty()) salt = srp::NewSaltHex();
  user["srpSalt"] = salt;
  // The verifier depends on salt, id and password together, so the record needs its id by now, and
  // a change to any of the three calls for a new verifier.
  user["srpVerifier"] = srp::PasswordVerifier(salt, str(user, "id"), password);
  user["hashType"] = std::string(srp::kPasswordHashType);
  user["hashMeta"] = "";
  return core::Ok();
}

}  // namespace

// Replaces the whole record: fields absent from the new one are lost, including an old verifier
// when no password comes with it. Only the version carries on: stored 4 becomes 5 unless the
// caller gives one, and a new user starts at 1.
core::Status Directory::PutUser(const Json& user) {
  if (!user.is_object() || str(user, "id").empty())
    return core::Fail(core::Error("a user needs a string \"id\""));
  Json rec = user;
  if (auto st = applyPassword(rec); !st) return st;
  for (auto& u : users_)
    if (str(u, "id") == str(rec, "id")) {
      if (!rec.contains("version")) rec["version"] = u.value("version", 0) + 1;
      u = std::move(rec);
      return core::Ok();
    }
  if (!rec.contains("version")) rec["version"] = 1;
  users_.push_back(std::move(rec));
  return core::Ok();
}

// Unlike PutUser this merges: only the listed fields are taken from the change, and others, such
// as "version", are ignored. The work is done on a copy, so a password that is no string leaves
// the stored record untouched.
core::Result<Json> Directory::ChangeUser(const Json& change) {
  if (!change.is_object() || str(change, "id").empty())
    return core::Fail(core::Error("a change needs a string \"id\""));
  auto it = std::find_if(users_.begin(), users_.end(), [&](const Json& u) { return str(u, "id") == str(change, "id"); });
  if (it == users_.end()) return core::Fail(core::Errorf("no user {}", str(change, "id")));
  Json rec = *it;
  if (change.contains("password")) rec.erase("srpSalt");  // a new password, a new salt
  for (const char* key : {"password", "username", "userStatus", "privilege", "displayName"}) {
    if (auto f = change.find(key); f != change.end()) rec[key] = *f;
  }
  // Turns the plain password just copied into rec into a verifier, so neither the stored nor the
  // returned record holds it.
  if (auto st = applyPassword(rec); !st) return core::Fail(st.error());
  rec["version"] = rec.value("version", 0) + 1;
  *it = rec;
  return rec;
}

core::Status Directory::RemoveUser(const std::string& id) {
  auto it = std::find_if(users_.begin(), users_.end(), [&](const Json& u) { return str(u, "id") == id; });
  if (it == users_.end()) return core::Fail(core::Errorf("no user {}", id));
  users_.erase(it);
  return core::Ok();
}

// Erasing first removes every copy of the entry, so switching on twice leaves one and switching
// off needs no further step.
void Directory::Forbid(const std::string& idOrName, bool on) {
  std::erase(forbidden_, idOrName);
  if (on) forbidden_.push_back(idOrName);
}

const Json* Directory::User(const std::string& id) const {
  for (const auto& u : users_)
    if (str(u, "id") == id) return &u;
  return nullptr;
}

// An idType of "Username", in any letter case, looks users up by name without regard to case; any
// other value means an exact id. Each query entry ends up in exactly one of the three lists.
core::Result<Json> Directory::UsersAnswer(const Json& query) const {
  if (!query.is_object()) return core::Fail(core::Error("query is not an object"));
  std::string idType = str(query, "idType");
  bool byName = equalFold(idType, "Username");
  Json found = Json::array(), notFound = Json::array(), forbidden = Json::array();
  auto list = query.find("users");
  if (list != query.end() && list->is_array()) {
    for (const auto& q : *list) {
      std::string id = q.is_object() ? str(q, "id") : std::string();
      auto match = [&](const std::string& v) { return byName ? equalFold(v, id) : v == id; };
      // Checked before the lookup, so a forbidden entry is reported as such whether or not the
      // user exists. With "bob" forbidden, a query by name for "Bob" lands here.
      if (std::any_of(forbidden_.begin(), forbidden_.end(), match)) {
        forbidden.push_back(id);
        continue;
      }
      auto it = std::find_if(users_.begin(), users_.end(),
                             [&](const Json& u) { return match(str(u, byName ? "username" : "id")); });
      if (it == users_.end()) notFound.push_back(id);
      else found.push_back(*it);
    }
  }
  // An empty list is sent as null, not as [].
  auto orNull = [](Json a) { return a.empty() ? Json(nullptr) : a; };
  Json answer;
  answer["notFound"] = orNull(notFound);
  answer["forbidden"] = orNull(forbidden);
  answer["users"] = orNull(found);
  // Echoed as it was sent, without changing its letter case.
  answer["idType"] = idType;
  return answer;
}

}  // namespace cloudsim
