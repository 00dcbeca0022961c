// This module's part of testsupport::ResetProcessState, in every test
// binary that links the module.
#include "service/reports.h"
#include "service/service_internal.h"
#include "test_support/test_support.h"

namespace {
[[maybe_unused]] const bool kRegistered = testsupport::RegisterReset(50, "service", [] {
  service::ResetLastSystemStatusForTest();
  service::SetDeviceIdentity("");
});
}  // namespace
