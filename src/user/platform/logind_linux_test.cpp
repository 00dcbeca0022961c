#include "user/platform/logind_linux.h"

#include <gtest/gtest.h>

namespace user::platform {
namespace {

// The bus library is bound at the first call: a missing library or call
// would only show when a sign-out is due. Here the bus itself may be absent
// (no system bus on a build machine), the library may not.
TEST(Logind, TheBusLibraryBindsAtTheFirstCall) {
  auto found = logind::FindSession("no-such-user-here");
  if (found) {
    EXPECT_FALSE(*found);
  } else {
    EXPECT_EQ(found.error().Message().find("system bus unavailable"), std::string::npos) << found.error().Message();
  }
}

}  // namespace
}  // namespace user::platform
