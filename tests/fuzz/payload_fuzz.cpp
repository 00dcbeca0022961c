// The `data` of an envelope decoded into every payload record the agent
// reads or writes. A record that decodes must encode, and its encoding must
// decode to a record with the same encoding.
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "protocol/protocol.h"

namespace {

template <typename T>
void RoundTrip(const core::json::Json& j) {
  T v{};
  if (!core::json::FromJson(j, v)) return;
  const std::string first = core::json::Encode(v);
  auto again = core::json::Decode<T>(first);
  FUZZ_CHECK(again);
  FUZZ_CHECK(core::json::Encode(*again) == first);
  if constexpr (std::is_same_v<T, protocol::UserInfos>) {
    protocol::MaskSensitive(v);
    (void)core::json::Encode(v);
  }
}

template <typename... T>
void RoundTripAll(const core::json::Json& j) {
  (RoundTrip<T>(j), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = core::json::Parse(fuzz::Text(data, size));
  if (!j) return 0;
  using namespace protocol;
  RoundTripAll<GetDeviceMetaKey, GetDeviceStatus, DeviceMetaKeyMessage, DeviceStatusMessage,
               GetSingleUser, GetUsers, UserInfo, UserInfos, UserChangeMessage, GroupChangeMessage,
               NotifyDeviceMessage, CommandMessage, ErrorMessage, DeviceUpgrade, SystemInfo,
               SystemStatus, DeviceLogMessage, ActivityMessage, ActivityMessages,
               WebsocketClientInfo>(*j);
  return 0;
}
