#include "handler/device_meta_key.h"

#include "core/json.h"
#include "crypto/crypto.h"
#include "handler/handler_internal.h"
#include "protocol/protocol.h"
#include "utils/flag_watcher.h"

namespace handler {

void DeviceMetaKey::Handle(const core::json::Json& msgData) {
  // Decoding errors name types and fields only, never the key's text.
  auto msg = core::json::DecodeValue<protocol::DeviceMetaKeyMessage>(msgData);
  if (!msg) {
    LOG_ERROR_LIMITED(ParseFailures(), "device meta key", Log(), "Fail to parse device meta key: {}",
                      logger::Outside(msg.error()));
    return;
  }
  if (auto st = crypto::DecryptMasterKey(msg->Key); !st) {
    LOG_ERROR(Log(), "DecryptMasterKey failed: {}", logger::Outside(st.error()));
    return;
  }
  utils::GlobalWatcher().Set(utils::MasterKeyReady);
  LOG_INFO(Log(), "master key ready");
}

}  // namespace handler
