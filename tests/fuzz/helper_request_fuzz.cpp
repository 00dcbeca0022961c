// Frames the root account helper reads from the agent, and the answers the
// agent reads back: a decoded request encodes to the same bytes (nothing
// is read that was not written), stays within the request bound, and the
// answer decoders never read past what they were given.
#include <algorithm>
#include <span>

#include "fuzz_support.h"
#include "privhelper/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (fuzz::SilenceLogs(), true);
  (void)silenced;
  const std::span<const uint8_t> in(data, size);
  if (auto request = privhelper::DecodeRequest(in)) {
    const auto again = privhelper::EncodeRequest(*request);
    FUZZ_CHECK(again.size() <= privhelper::kMaxRequest);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin(), in.end()));
  }
  (void)privhelper::DecodeDone(in);
  (void)privhelper::DecodeState(in);
  (void)privhelper::DecodeNames(in);
  if (auto facts = privhelper::DecodeFacts(in)) FUZZ_CHECK(facts->size() <= 255);
  return 0;
}
