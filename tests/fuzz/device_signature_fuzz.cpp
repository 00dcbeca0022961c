// The stored device signature (data folder `device_signature`), read as the
// start-up check reads it and compared with a signature of this machine.
#include <string>

#include "core/json.h"
#include "device_uuid/device_uuid.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device_uuid::DeviceSignature stored;
  if (!core::json::DecodeInto(fuzz::Text(data, size), stored)) return 0;

  auto again = core::json::Decode<device_uuid::DeviceSignature>(core::json::Encode(stored));
  FUZZ_CHECK(again && *again == stored);

  const device_uuid::DeviceSignature current{
      "4c4c4544-0042-3510-8052-b4c04f4e4b32", {"S4EVNX0N123456"}, {"52:54:00:12:34:56"}};
  (void)device_uuid::CompareSignature(stored, current);
  (void)device_uuid::CompareSignature(current, stored);
  // A signature that names a BIOS identity and a MAC address matches itself.
  if (!stored.BiosUuid.empty() && !stored.MacAddrs.empty())
    FUZZ_CHECK(!device_uuid::CompareSignature(stored, stored));
  FUZZ_CHECK(device_uuid::DeriveIdentity(stored.BiosUuid, current.BiosUuid).size() == 36);
  return 0;
}
