#pragma once
// Shared by the libFuzzer harnesses: the input as text, a check that stops
// the run like a sanitizer would, and silenced component loggers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "logger/logger.h"

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding: abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

// Points every component logger at /dev/null: a harness runs millions of
// inputs and the lines would only slow it down.
inline void SilenceLogs() { logger::ResetLogPathAndLogLevel("/dev/null", ""); }

}  // namespace fuzz
