#pragma once
// Durations that tests shorten through the environment.
#include <chrono>

namespace core {

// Sets `out` from the variable `name` read as whole milliseconds, when it is
// set, a plain number and at least `least`; otherwise `out` keeps its default.
void MillisFromEnv(const char* name, std::chrono::milliseconds& out, long long least = 0);

}  // namespace core
