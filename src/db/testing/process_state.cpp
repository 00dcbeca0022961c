// This module's part of testsupport::ResetProcessState, in every test
// binary that links the module.
#include "db/db.h"
#include "test_support/test_support.h"

namespace {
[[maybe_unused]] const bool kRegistered = testsupport::RegisterReset(60, "db", [] {
  db::ResetForTest();
});
}  // namespace
