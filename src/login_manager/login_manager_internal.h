#pragma once
// Test-only views of the shared broker.
#include <chrono>
#include <cstddef>

namespace login_manager {

// Number of requests waiting for an answer.
std::size_t PendingForTest();
// Replaces kQuerySpacing (zero: every request queries) and forgets every
// answer kept.
void SetQuerySpacingForTest(std::chrono::steady_clock::duration spacing);

}  // namespace login_manager
