#pragma once
// What the simulated cloud knows: devices (from installer registration
// records and the directory file) and users, and how it answers queries.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/error.h"

namespace cloudsim {

using Json = nlohmann::ordered_json;

struct Device {
  std::string tenant;
  std::string uuid;
  std::string publicKeyPem;
  core::Bytes key2;
  core::Bytes masterKey;
  std::string status = "staged";
};

class Directory {
 public:
  // {"devices":[...], "users":[...], "forbidden":[...]}; device entries carry
  // the registration keys plus optional "status" and "master_key" (base64).
  core::Status LoadDirectory(const std::string& path);
  // {"tenant","uuid","public_key","key2"} as the installer writes it.
  core::Status AddRegistration(const std::string& path);
  // The same record (plus optional "status" and "master_key") as JSON; a
  // device without a master key gets a random one.
  core::Status Register(const Json& record, std::string_view where);
  core::Status AddDevice(const Json& j, std::string_view where);
  // Gives every device without a master key a random one.
  void FillMissingMasterKeys();

  const Device* Find(const std::string& uuid) const;
  Device* Find(const std::string& uuid);
  std::vector<Device>& Devices() { return devices_; }

  // Payload answering `deviceMetaKey`: the master key sealed under key 2.
  core::Result<Json> MetaKeyAnswer(const Device& d) const;
  Json StatusAnswer(const Device& d) const { return Json{{"status", d.status}}; }
  // Payload answering a `user` query (GetUsers): by "ID" (exact) or by
  // "Username" (letter case ignored); forbidden names or IDs come back in
  // "forbidden", unknown ones in "notFound".
  core::Result<Json> UsersAnswer(const Json& query) const;
  // Adds or replaces a user record by its "id". A "password" is turned
  // into "srpSalt"/"srpVerifier" by the password scheme and never kept in
  // the record; "version" starts at 1 and grows with every replacement.
  core::Status PutUser(const Json& user);
  // Changes the fields given ("password", "username", "userStatus",
  // "privilege", "displayName") of the user "id" and bumps its version.
  core::Result<Json> ChangeUser(const Json& change);
  core::Status RemoveUser(const std::string& id);
  // An ID or user name the directory refuses (or accepts again).
  void Forbid(const std::string& idOrName, bool on);
  const Json* User(const std::string& id) const;

 private:
  std::vector<Device> devices_;
  std::vector<Json> users_;
  std::vector<std::string> forbidden_;
};

// AES-GCM: nonce(12) || ciphertext || tag(16), no additional data.
core::Result<core::Bytes> Seal(const core::Bytes& key, const core::Bytes& plain);
core::Result<core::Bytes> Open(const core::Bytes& key, const core::Bytes& sealed);

}  // namespace cloudsim
