#include "user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

namespace user {
namespace {

// The account interface's names follow the one ASCII-only rule: pairs that
// Unicode folding used to join are different accounts.
TEST(SameUsername, AsciiLetterCaseOnly) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"alice", "ALICE", true},
      {"\xC5\xBF" "am", "sam", false},        // ſam / sam
      {"\xE2\x84\xAA" "elvin", "kelvin", false},  // KELVIN SIGN / k
      {"d\xC4\xB1" "lek", "dilek", false},    // Turkish dotless i
      {"\xC3\x84" "BC", "\xC3\xA4" "bc", false},  // Ä / ä
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(SameUsername(a, b), same) << a << " / " << b;
  }
}

TEST(UserCtx, IsEnabledOnlyFalseForDisabled) {
  // Only the exact word "Disabled" disables; a lower-case spelling, an unknown word and an empty
  // status all count as enabled.
  const std::pair<const char*, bool> cases[] = {
      {"Disabled", false}, {"disabled", true}, {"Staged", true}, {"", true}, {"Active", true}};
  for (const auto& [status, enabled] : cases) {
    UserCtx ctx;
    ctx.UserStatus = status;
    EXPECT_EQ(ctx.IsEnabled(), enabled) << status;
  }
}

TEST(ErrorValues, TextsAndIdentity) {
  EXPECT_EQ(ErrorAlreadyLogout().Message(), "user is already logged-out");
  EXPECT_EQ(ErrorRenameUserToExisting().Message(), "user already exists while rename");
  // The same text in a separate object is not the same error, so code has to compare with the
  // value returned by ErrorAlreadyLogout() and not with its message.
  const core::Error sameText("user is already logged-out");
  EXPECT_FALSE(core::Is(sameText, ErrorAlreadyLogout()));
}

class FakeUser : public UserInterface {
 public:
  MOCK_METHOD(core::Status, CleanupUserSetting, (const std::string&), (override));
  MOCK_METHOD(core::Status, Create, (const UserCtx&, const std::string&), (override));
  MOCK_METHOD(core::Status, ForceRename, (const std::string&, const std::string&, const std::string&, int),
              (override));
  MOCK_METHOD(core::Result<std::string>, GetDisplayName, (const std::string&), (override));
  MOCK_METHOD(core::Result<bool>, GetEnabled, (const std::string&), (override));
  MOCK_METHOD(core::Result<std::string>, GetPrivilege, (const std::string&), (override));
  MOCK_METHOD(core::Result<bool>, IsExists, (const std::string&), (override));
  MOCK_METHOD(core::Result<bool>, IsUserInAdminGroup, (const std::string&), (override));
  MOCK_METHOD(core::Result<std::vector<std::string>>, List, (), (override));
  MOCK_METHOD(core::Status, Logout, (const std::string&), (override));
  MOCK_METHOD(core::Status, LogoutWithoutCheck, (const std::string&), (override));
  MOCK_METHOD(core::Status, Modify, (const UserCtx&), (override));
  MOCK_METHOD(core::Status, Remove, (const UserCtx&), (override));
  MOCK_METHOD(core::Status, Rename, (const std::string&, const std::string&), (override));
  MOCK_METHOD(core::Status, SetDisplayName, (const std::string&, const std::string&), (override));
  MOCK_METHOD(core::Status, SetEnabled, (const std::string&, bool), (override));
  MOCK_METHOD(core::Status, SetPrivilege, (const std::string&, const std::string&), (override));
};

TEST(Instance, UnboundFailsAndABoundOneIsCalled) {
  SetInstance(nullptr);
  auto none = List();
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrorNoInstance()));
  EXPECT_TRUE(SameUsername("Bob", "bob")) << "names still compare without a binding";

  FakeUser fake;
  SetInstance(&fake);
  EXPECT_CALL(fake, Logout("bob")).WillOnce(testing::Return(core::Fail(ErrorAlreadyLogout())));
  EXPECT_CALL(fake, ForceRename("a", "b", "%s-%d", 999)).WillOnce(testing::Return(core::Ok()));
  auto st = Logout("bob");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorAlreadyLogout()));
  EXPECT_TRUE(ForceRename("a", "b", "%s-%d", 999));
  EXPECT_FALSE(SameUsername("x", "y"));
  SetInstance(nullptr);
}

}  // namespace
}  // namespace user
