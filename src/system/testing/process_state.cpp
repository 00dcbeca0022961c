// This module's part of testsupport::ResetProcessState, in every test
// binary that links the module.
#include "system/system.h"
#include "test_support/test_support.h"

namespace {
[[maybe_unused]] const bool kRegistered = testsupport::RegisterReset(10, "system", [] {
  // Queries still running would write into the next test's state.
  sys::WaitQueryThreadsForTest();
});
}  // namespace
