#pragma once
// Test-only views of the shared broker.
#include <cstddef>

namespace login_manager {

// Number of requests waiting for an answer.
std::size_t PendingForTest();

}  // namespace login_manager
