// Cloud envelopes as they come off the connection: the one-pass decode that
// also finds the text of `data`, and the logged rendering.
#include "core/json.h"
#include "fuzz_support.h"
#include "websocket/conversation.h"
#include "websocket/conversation_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::Text(data, size);
  auto env = websocket::detail::decodeEnvelope(std::string(text));
  if (!env) return 0;
  (void)websocket::detail::filterOutSensitive(*env);
  if (env->DataText().empty()) {
    FUZZ_CHECK(env->data.is_discarded());
    return 0;
  }

  // The text found in the same pass is the value that was decoded.
  auto raw = core::json::Parse(env->DataText());
  FUZZ_CHECK(raw);
  FUZZ_CHECK(*raw == env->data);
  return 0;
}
