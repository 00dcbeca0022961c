#pragma once
// Whether the cloud at HOST[:PORT] answers and its certificate is trusted,
// with the roots the agent uses: the system's plus an optional CA file.
#include <chrono>
#include <string>

#include "core/error.h"

namespace plenxctl {

enum class ProbeFault { kNone, kUnreachable, kUntrusted, kOther };

struct ProbeResult {
  ProbeFault fault = ProbeFault::kNone;
  std::string detail;  // what the TLS library or the socket said
};

ProbeResult ProbeCloud(const std::string& domain, const std::string& caFile, std::chrono::seconds timeout);

}  // namespace plenxctl
