// Cloud envelopes as they come off the connection: the decode, the scanner
// that cuts the raw `data` member out of the text, and the logged rendering.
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
  auto env = websocket::detail::decodeEnvelope(text);
  if (!env) return 0;
  (void)websocket::detail::filterOutSensitive(*env);
  if (env->data.empty()) return 0;

  // The scanner only cuts text the parser accepted, so what it cuts is a
  // JSON value; with a single "data" member it is the value decoding bound.
  auto raw = core::json::Parse(env->data);
  FUZZ_CHECK(raw);
  auto whole = core::json::Parse(text);
  FUZZ_CHECK(whole && whole->is_object());
  int members = 0;
  for (auto it = whole->begin(); it != whole->end(); ++it)
    members += core::json::KeyEquals(it.key(), "data") ? 1 : 0;
  if (members == 1) {
    auto msg = core::json::Decode<websocket::Message>(text);
    FUZZ_CHECK(msg);
    FUZZ_CHECK(*raw == msg->Data);
  }
  return 0;
}
