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
// the secrets of user answers masked and master-key answers left out.
std::string filterOutSensitive(const Envelope& msg, bool logSensitive = logger::LogSensitive);

}  // namespace websocket::detail
