#pragma once
// Pieces of the conversation that tests look at directly.
#include <string>
#include <string_view>

#include "core/error.h"
#include "logger/logger.h"

namespace websocket::detail {

// An incoming envelope with its `data` exactly as received.
struct Envelope {
  std::string channel;
  std::string data;  // empty when the envelope had no data
};

core::Result<Envelope> decodeEnvelope(std::string_view text);

// The text logged for an incoming envelope: "[channel] " and the data with
// the secrets of user answers masked and master-key answers left out, cut
// as cutForLog does.
std::string filterOutSensitive(const Envelope& msg, bool logSensitive = logger::LogSensitive);

// Longest payload rendering that goes into one log line.
inline constexpr size_t kLogRenderLimit = 16 * 1024;
// `text` up to `limit` bytes (never inside a UTF-8 sequence), followed by
// " ... (N bytes left out)" when it was longer: a few multi-megabyte
// payloads would otherwise push the whole rotated log history out.
std::string cutForLog(std::string text, size_t limit = kLogRenderLimit);

}  // namespace websocket::detail
