#pragma once
// Pieces of the conversation that tests look at directly.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "logger/logger.h"

namespace websocket::detail {

// An incoming envelope, decoded once.
struct Envelope {
  std::string channel;
  core::json::Json data;  // discarded when the envelope had no data
  std::string text;       // the frame as received
  size_t dataAt = 0, dataSize = 0;  // where `data` stands in `text`

  // `data` exactly as received; empty when the envelope had none.
  std::string_view DataText() const { return std::string_view(text).substr(dataAt, dataSize); }
};

// After a frame of at least this size is done with, freed memory goes back
// to the system: a large answer's tree and records would otherwise stay
// resident for the rest of the agent's life.
inline constexpr size_t kTrimAfterBytes = 1 << 20;
void ReturnFreeMemory();

// `data` is the member "data" (an exact key before one that differs in
// letter case; of equal keys the last).
core::Result<Envelope> decodeEnvelope(std::string text);

// The text logged for an incoming envelope: "[channel] " and the data with
// the secrets of user answers masked and master-key answers left out, cut
// as cutForLog does; other channels show the data as received.
std::string filterOutSensitive(const Envelope& msg, bool logSensitive = logger::LogSensitive);

// Longest payload rendering that goes into one log line.
inline constexpr size_t kLogRenderLimit = 16 * 1024;
// `text` up to `limit` bytes (never inside a UTF-8 sequence), followed by
// " ... (N bytes left out)" when it was longer: a few multi-megabyte
// payloads would otherwise push the whole rotated log history out.
std::string cutForLog(std::string text, size_t limit = kLogRenderLimit);

}  // namespace websocket::detail
