// This module's part of testsupport::ResetProcessState, in every test
// binary that links the module.
#include "quit_manager/quit_manager.h"
#include "test_support/test_support.h"

namespace {
[[maybe_unused]] const bool kRegistered = testsupport::RegisterReset(40, "quit_manager", [] {
  quit_manager::ResetForTest();
});
}  // namespace
