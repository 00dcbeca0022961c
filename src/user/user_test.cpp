/*
 * Checks name folding, the enabled rule of the account record, the identity of the shared error
 * values, and the forwarding through the process-wide instance. The folding and record tests run
 * tables of cases through the real code. The instance test first runs with nothing bound and then
 * with a mock, and clears the binding at both ends because all tests in the process share it.
 */
#include "user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace user {
namespace {

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the break, the "BC" after \x84 would become part of the escape.
  const Case cases[] = {
      {"alice", "ALICE", true},
      {"alice", "alice ", false},  // a trailing blank is another name
      {"", "", true},
      {"a", "", false},
      {"\xC3\x84" "BC", "\xC3\xA4" "bc", true},      // ÄBC / äbc
      {"\xE2\x84\xAA" "elvin", "kelvin", true},      // KELVIN SIGN folds to k
      {"stra\xC3\x9F" "e", "strasse", false},        // ß has no simple fold to "ss"
      {"\xE1\xBA\x9E", "\xC3\x9F", true},            // ẞ folds to ß
      {"\xC5\xBF", "S", true},                       // long s
      {"\xCF\x82", "\xCE\xA3", true},                // final sigma / capital sigma
      {"\xC4\xB0", "i", false},                      // İ has only a full folding
      {"\xC3\xA4", "a", false},
      {"a\xFF", "A\xFF", true},                      // invalid bytes equal themselves
      {"\xFF", "\xFE", false},                       // ... and nothing else
      {"\xFF", "\xEF\xBF\xBD", false},               // not even U+FFFD
  };
  for (const auto& c : cases) {
    // Each pair is compared in both orders, since equality has to be symmetric even where the two
    // sides differ in byte length.
    EXPECT_EQ(EqualFold(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.same) << c.b << " / " << c.a;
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

// Mocks every operation, including SameUsername, so that a test can tell a forwarded call from the
// unbound fallback.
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
  MOCK_METHOD(bool, SameUsername, (std::string_view, std::string_view), (override));
  MOCK_METHOD(core::Status, SetDisplayName, (const std::string&, const std::string&), (override));
  MOCK_METHOD(core::Status, SetEnabled, (const std::string&, bool), (override));
  MOCK_METHOD(core::Status, SetPrivilege, (const std::string&, const std::string&), (override));
};

TEST(Instance, UnboundFailsAndABoundOneIsCalled) {
  // Starts from a known state whatever an earlier test left bound.
  SetInstance(nullptr);
  auto none = List();
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrorNoInstance()));
  EXPECT_TRUE(SameUsername("Bob", "bob")) << "names still compare without a binding";

  FakeUser fake;
  SetInstance(&fake);
  // Expectations are set before the first call, as gMock requires. WillOnce also makes a second
  // call an error, so each forwarding function must reach the mock exactly once.
  EXPECT_CALL(fake, Logout("bob")).WillOnce(testing::Return(core::Fail(ErrorAlreadyLogout())));
  EXPECT_CALL(fake, ForceRename("a", "b", "%s-%d", 999)).WillOnce(testing::Return(core::Ok()));
  // "x" and "y" differ under folding, so the true seen below can only have come from the mock.
  EXPECT_CALL(fake, SameUsername(std::string_view("x"), std::string_view("y"))).WillOnce(testing::Return(true));
  auto st = Logout("bob");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrorAlreadyLogout()));
  EXPECT_TRUE(ForceRename("a", "b", "%s-%d", 999));
  EXPECT_TRUE(SameUsername("x", "y"));
  // The binding is a plain pointer, so it is cleared before the mock goes out of scope and leaves
  // it dangling.
  SetInstance(nullptr);
}

}  // namespace
}  // namespace user
