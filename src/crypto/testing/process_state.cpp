// This module's part of testsupport::ResetProcessState, in every test
// binary that links the module.
#include "crypto/crypto.h"
#include "test_support/test_support.h"

namespace {
[[maybe_unused]] const bool kRegistered = testsupport::RegisterReset(70, "crypto", [] {
  crypto::ResetMasterProtectorForTest();
});
}  // namespace
