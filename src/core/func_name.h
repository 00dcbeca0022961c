#pragma once
// The name a log line carries for the function that wrote it.

namespace core {

// The enclosing function's name from a lambda's __PRETTY_FUNCTION__ (whose
// __func__ is only "operator()"). The text lives as long as the process.
const char* EnclosingFunction(const char* pretty);

}  // namespace core
