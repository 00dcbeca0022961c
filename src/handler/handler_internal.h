#pragma once
// Handlers of cloud channels. Each one implements the conversation's handler
// interface and runs on its reading worker, one message at a time; none
// answers the cloud service, and a payload that cannot be decoded is logged
// ("Fail to parse ...") and dropped. Each has its own header; the service
// includes the ones it binds.
#include "logger/logger.h"

namespace handler {

logger::Logger& Log();

// The cloud can resend a payload that cannot be decoded at any rate: its
// "Fail to parse ..." line is written once per interval and channel, keyed
// by the handler's name for what it parses.
logger::RepeatLimiter& ParseFailures();

}  // namespace handler
