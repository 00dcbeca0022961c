#include <openssl/crypto.h>

#include "crypto/crypto.h"
#include "db/db.h"
#include "ipc/handler/handler_internal.h"

namespace ipc::handler {

namespace {

core::Result<std::unique_ptr<crypto::Protector>> getMasterEncryptedKey() {
  auto sealed = db::RandomDb().RandomKeyByMaster();
  if (!sealed) return core::Fail(sealed.error());
  return crypto::MasterDecrypt(*sealed);
}

}  // namespace

Response GetRandomKeyHandler::Handle(std::string_view rawData) {
  std::lock_guard lock(mux);
  ++refCnt;  // every Handle takes one reference; AfterHandle gives it back
  auto req = core::json::Decode<GetRandomKeyRequest>(rawData);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return requestError();
  }
  // The user name does not select the key: it is the device's.
  if (!randomKey) {
    auto key = getMasterEncryptedKey();
    if (!key) {
      LOG_ERROR(Log(), "getMasterEncryptedKey ({})", key.error());
      return setResponse({E_INTERNAL, "db access error"}, false, nullptr);
    }
    randomKey = std::move(*key);
    ++decryptions;
  }
  auto text = randomKey->NewBase64String();
  if (!text) {
    LOG_ERROR(Log(), "getMasterEncryptedKey ({})", text.error());
    return setResponse({E_INTERNAL, "internal error"}, false, nullptr);
  }
  // Built in place: a temporary record would leave a copy of the key behind.
  Json result = Json::object();
  result["key"] = std::string(*text);
  return setResponse({}, true, std::move(result));
}

void GetRandomKeyHandler::AfterHandle(Response& resp) {
  // The answer's copy of the key is plain heap memory: wipe it now that it
  // has been written.
  if (resp.Success && resp.Data.is_object()) {
    if (auto it = resp.Data.find("key"); it != resp.Data.end() && it->is_string()) {
      auto& s = it->get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    }
  }
  std::lock_guard lock(mux);
  if (refCnt > 0) --refCnt;
  if (refCnt == 0 && randomKey) {
    if (auto st = randomKey->Destroy(); !st) LOG_ERROR(Log(), "{}", st.error());
    randomKey.reset();  // wipes and releases the key itself
  }
}

uint32_t GetRandomKeyHandler::RefCountForTest() {
  std::lock_guard lock(mux);
  return refCnt;
}

bool GetRandomKeyHandler::HoldsKeyForTest() {
  std::lock_guard lock(mux);
  return randomKey != nullptr;
}

int GetRandomKeyHandler::DecryptionsForTest() {
  std::lock_guard lock(mux);
  return decryptions;
}

}  // namespace ipc::handler
