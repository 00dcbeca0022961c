// Base64 as payload byte fields and the client-info header carry it.
#include "core/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::Text(data, size);
  // Any bytes encode and decode back unchanged.
  auto back = core::Base64Decode(core::Base64Encode(std::span(data, size)));
  FUZZ_CHECK(back && *back == core::Bytes(data, data + size));

  auto decoded = core::Base64Decode(text);
  if (!decoded) return 0;
  // Unused low bits of the last group may be set, so the text need not come
  // back byte for byte, but its length and its bytes do.
  const std::string again = core::Base64Encode(std::span<const uint8_t>(*decoded));
  FUZZ_CHECK(again.size() == size);
  auto twice = core::Base64Decode(again);
  FUZZ_CHECK(twice && *twice == *decoded);
  return 0;
}
