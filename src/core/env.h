#pragma once
// Reading the process environment: the settings tests change through it
// (roots, paths, shortened durations) and the service manager's variables.
// Every reader copies the value, so no pointer into the environment is kept.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The value of `name` when it is set, even to the empty text.
std::optional<std::string> GetEnv(const char* name);
// The value of `name` when it is set and not empty, else `fallback`.
std::string EnvOr(const char* name, std::string_view fallback);
// The value of `name` read as a whole decimal number, when it is set, a
// plain number (no sign but '-', no blanks, no suffix) and at least `least`.
std::optional<long long> EnvNumber(const char* name, long long least);

// Sets `out` from the variable `name` read as whole milliseconds, when it is
// set, a plain number and at least `least`; otherwise `out` keeps its default.
void MillisFromEnv(const char* name, std::chrono::milliseconds& out, long long least = 0);

}  // namespace core
