/*
 * Runs JudgeSignIn over a table of cases, where each refusing row changes one fact of a record
 * that may otherwise sign in, so the expected reason belongs to a single check. The facts are
 * plain values, so no store, clock or socket is needed.
 */
#include "ipc/handler/admin.h"

#include <gtest/gtest.h>

namespace ipc::handler {
namespace {

TEST(JudgeSignIn, NamesTheFirstReasonThatRefuses) {
  // This record is four days old against a bound of three: confirmedAt is 654,400 and the cutoff
  // is 740,800. Connected, it passes; clearing connected alone makes it too old.
  const SignInFacts ok{.found = true, .userStatus = "Active", .hasVerifier = true, .deviceStatus = "approved",
                       .masterKeyReady = true, .connected = true, .offlineDays = 3,
                       .confirmedAt = 1'000'000 - 4 * 86400, .now = 1'000'000};
  struct Case {
    const char* label;
    SignInFacts f;
    bool may;
    const char* why;
  } cases[] = {
      {"online ignores the record's age", ok, true, "the cloud is connected"},
      {"no record", [&] { auto f = ok; f.found = false; return f; }(), false, "no stored record"},
      {"staged device", [&] { auto f = ok; f.deviceStatus = "staged"; return f; }(), false, "device status 'staged'"},
      {"no master key", [&] { auto f = ok; f.masterKeyReady = false; return f; }(), false, "no master key"},
      {"disabled", [&] { auto f = ok; f.userStatus = "Disabled"; return f; }(), false, "'Disabled'"},
      {"no verifier", [&] { auto f = ok; f.hasVerifier = false; return f; }(), false, "no password verifier"},
      {"offline, too old", [&] { auto f = ok; f.connected = false; return f; }(), false, "older than 3 days"},
      {"offline, exactly the bound", [&] { auto f = ok; f.connected = false; f.confirmedAt = f.now - 3 * 86400; return f; }(),
       true, "from the stored record"},
      {"offline, no bound", [&] { auto f = ok; f.connected = false; f.offlineDays = 0; return f; }(), true,
       "from the stored record"},
  };
  for (const auto& c : cases) {
    const auto v = JudgeSignIn(c.f);
    EXPECT_EQ(v.may, c.may) << c.label;
    // A fragment of the reason is enough, so the wording around it may change.
    EXPECT_NE(v.why.find(c.why), std::string::npos) << c.label << ": " << v.why;
  }
}

}  // namespace
}  // namespace ipc::handler
