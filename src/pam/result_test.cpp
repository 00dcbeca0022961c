#include "pam/result.h"

#include <gtest/gtest.h>
#include <security/_pam_types.h>

namespace pam {
namespace {

using K = Outcome::Kind;

TEST(MapOutcome, FollowsTheTableAdministratorsExpect) {
  struct Case {
    Outcome in;
    int pam;
    std::string_view message;  // what the user is told; empty for nothing
  };
  const Case cases[] = {
      {{K::kAnswered, 0}, PAM_SUCCESS, ""},
      {{K::kAnswered, 3}, PAM_AUTH_ERR, ""},
      {{K::kAnswered, 5}, PAM_USER_UNKNOWN, ""},
      {{K::kAnswered, 6}, PAM_AUTHINFO_UNAVAIL, ""},
      {{K::kUnreachable, 0}, PAM_AUTHINFO_UNAVAIL, ""},
      {{K::kTimedOut, 0}, PAM_AUTHINFO_UNAVAIL, ""},
      {{K::kAnswered, 7}, PAM_PERM_DENIED, "account status unknown to the directory: ask your administrator"},
      {{K::kAnswered, 8}, PAM_PERM_DENIED, "account disabled in the directory"},
      {{K::kAnswered, 9}, PAM_PERM_DENIED, "account not activated yet in the directory"},
      {{K::kAnswered, 10}, PAM_PERM_DENIED, "password not set yet: finish setting it in the directory"},
      {{K::kAnswered, 11}, PAM_PERM_DENIED, "password expired: change it in the directory"},
      // ends the stack: the next module must not take the guess meanwhile
      {{K::kAnswered, 12}, PAM_AUTH_ERR, "too many sign-ins for this account at once: try again in a moment"},
      // everything else is the agent's or the client's fault, never the user's
      {{K::kAnswered, 1}, PAM_SYSTEM_ERR, ""},
      {{K::kAnswered, 2}, PAM_SYSTEM_ERR, ""},
      {{K::kAnswered, 4}, PAM_SYSTEM_ERR, ""},
      {{K::kAnswered, 13}, PAM_SYSTEM_ERR, ""},
      {{K::kAnswered, -1}, PAM_SYSTEM_ERR, ""},
      {{K::kBroken, 0}, PAM_SYSTEM_ERR, ""},
  };
  for (const auto& c : cases) {
    const Mapping m = MapOutcome(c.in);
    EXPECT_EQ(m.pamResult, c.pam) << "kind " << static_cast<int>(c.in.kind) << " code " << c.in.code;
    EXPECT_EQ(m.userMessage, c.message) << "code " << c.in.code;
    EXPECT_FALSE(m.label.empty());
  }
}

TEST(EventFor, OnlyTheDirectorysVerdictOnItsOwnUserIsReported) {
  EXPECT_EQ(EventFor({K::kAnswered, 0}), "user_login_succeeded");
  // The failure codes are not contiguous: 3 stands apart from 7 to 11, and the next loop covers
  // the gaps around them.
  for (int code : {3, 7, 8, 9, 10, 11}) EXPECT_EQ(EventFor({K::kAnswered, code}), "user_login_failed") << code;
  // local-only names fall through to the next module and a busy refusal
  // checked no password: no failure to report
  for (int code : {1, 2, 4, 5, 6, 12}) EXPECT_EQ(EventFor({K::kAnswered, code}), "") << code;
  // Code 0 would mean success in an answer, so these cases prove that the kind is checked as well.
  for (K k : {K::kUnreachable, K::kTimedOut, K::kBroken}) EXPECT_EQ(EventFor({k, 0}), "");
}

}  // namespace
}  // namespace pam
