#include "core/env.h"

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace core {
namespace {

constexpr const char* kVar = "PLENX_ENV_TEST_VALUE";

// Unset, empty and set are three answers; a number is whole text or nothing.
TEST(Env, UnsetEmptyAndNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> got;
    std::string orFallback;
    std::optional<long long> atLeastOne;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "fb", std::nullopt},
      {"", "", "fb", std::nullopt},
      {"/x", "/x", "/x", std::nullopt},
      {"250", "250", "250", 250},
      {"0", "0", "0", std::nullopt},  // below the least
      {"-5", "-5", "-5", std::nullopt},
      {"12ms", "12ms", "12ms", std::nullopt},
      {" 12", " 12", " 12", std::nullopt},
      {"+12", "+12", "+12", std::nullopt},
      {"99999999999999999999", "99999999999999999999", "99999999999999999999", std::nullopt},  // overflows
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // The C runtime cannot hold an empty value: setting "" removes the variable.
    if (c.value && c.value->empty()) continue;
#endif
    testsupport::ScopedEnv env(kVar, c.value);
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(GetEnv(kVar), c.got) << shown;
    EXPECT_EQ(EnvOr(kVar, "fb"), c.orFallback) << shown;
    EXPECT_EQ(EnvNumber(kVar, 1), c.atLeastOne) << shown;
  }
}

TEST(Env, MillisKeepTheDefaultUnlessValid) {
  std::chrono::milliseconds ms{30000};
  {
    testsupport::ScopedEnv env(kVar, "oops");
    MillisFromEnv(kVar, ms, 1);
  }
  EXPECT_EQ(ms.count(), 30000);
  {
    testsupport::ScopedEnv env(kVar, "40");
    MillisFromEnv(kVar, ms, 1);
  }
  EXPECT_EQ(ms.count(), 40);
}

}  // namespace
}  // namespace core
