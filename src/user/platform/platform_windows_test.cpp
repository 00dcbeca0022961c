// UserPlatform on Windows against a scripted stand-in for the account and
// session functions (Wine's own are stubs): a few accounts, their groups and
// sessions, every call written down with its arguments.
#include "user/platform/testing/fake_account_api_windows.h"

#include <algorithm>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <sddl.h>

#include "core/win32.h"
#include "user/platform/platform.h"
#include "user/user.h"

namespace user::platform {
namespace {

using Strings = std::vector<std::string>;

// Puts the fake in place of the system's functions for one test.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() { fakes::UseFakeAccounts(&f_); }
  ~AccountsTest() override {
    EXPECT_TRUE(f_.live.empty()) << f_.live.size() << " buffers never released";
    EXPECT_TRUE(f_.badFrees.empty()) << "freed what was never handed out: " << f_.badFrees.front();
    fakes::UseFakeAccounts(nullptr);
  }
  fakes::FakeAccounts f_;
  UserPlatform p_;
};

std::string errorText(const core::Status& st) { return st ? "ok" : st.error().Message(); }
// The system's wording of an error code differs between Windows versions.
std::string sysText(std::string_view op, std::string_view object, DWORD code) {
  return core::WinError(op, object, code).Message();
}

TEST_F(AccountsTest, ForceRenameMovesTheHolderOfTheNameAside) {
  struct Case {
    const char* name;
    Strings accounts;
    int max;
    std::string want;
    Strings calls;
    Strings after;
  };
  const Case cases[] = {
      {"free name: one rename", {"alice"}, 3, "ok", {"NetUserSetInfo(alice, 0, bob)"}, {"bob"}},
      {"holder moves to the second candidate",
       {"alice", "bob", "bob-1"},
       3,
       "ok",
       {"NetUserSetInfo(alice, 0, bob)", "NetUserSetInfo(bob, 0, bob-1)", "NetUserSetInfo(bob, 0, bob-2)",
        "NetUserSetInfo(alice, 0, bob)"},
       {"bob", "bob-2", "bob-1"}},
      {"every candidate taken",
       {"alice", "bob", "bob-1"},
       1,
       "user already exists while rename",
       {"NetUserSetInfo(alice, 0, bob)", "NetUserSetInfo(bob, 0, bob-1)"},
       {"alice", "bob", "bob-1"}},
      {"no candidates allowed", {"alice", "bob"}, 0, "user already exists while rename",
       {"NetUserSetInfo(alice, 0, bob)"}, {"alice", "bob"}},
      {"other failure returned", {"carol"}, 3, "Rename procNetUserSetInfo.Call failed, 2221",
       {"NetUserSetInfo(alice, 0, bob)"}, {"carol"}},
  };
  for (const auto& c : cases) {
    f_.users.clear();
    f_.calls.clear();
    for (auto& n : c.accounts) f_.users.push_back({n});
    auto st = p_.ForceRename("alice", "bob", "%s-%d", c.max);
    EXPECT_EQ(errorText(st), c.want) << c.name;
    if (!st && c.want == "user already exists while rename") {
      EXPECT_TRUE(core::Is(st.error(), ErrorRenameUserToExisting()));
    }
    EXPECT_EQ(f_.calls, c.calls) << c.name;
    Strings names;
    for (auto& u : f_.users) names.push_back(u.name);
    EXPECT_EQ(names, c.after) << c.name;
  }
}

TEST_F(AccountsTest, PrivilegeMovesBetweenTheTwoGroups) {
  struct Case {
    const char* name;
    std::string privilege;
    Strings before;
    std::map<std::string, DWORD> failing;
    std::string want;
    Strings calls;
    Strings after;
  };
  const std::string del = "Del(Administrators, 3, HOST\\bob, n=1)", add = "Add(Users, 3, HOST\\bob, n=1)";
  const std::string toAdmin[] = {"Del(Users, 3, HOST\\bob, n=1)", "Add(Administrators, 3, HOST\\bob, n=1)"};
  const std::string name = "GetComputerNameExW(4, 64)";
  const Case cases[] = {
      {"general", "general", {"Administrators"}, {}, "ok", {name, del, add}, {"Users"}},
      {"sudo is general too", "sudo", {"Administrators", "Users"}, {}, "ok", {name, del, add}, {"Users"}},
      {"empty word", "", {}, {}, "ok", {name, del, add}, {"Users"}},
      {"already there (1377, 1378)", "general", {"Users"}, {}, "ok", {name, del, add}, {"Users"}},
      {"administrator", "administrator", {"Users"}, {}, "ok", {name, toAdmin[0], toAdmin[1]}, {"Administrators"}},
      {"letter case matters", "Administrator", {}, {}, "ok", {name, del, add}, {"Users"}},
      {"failed leave skips the join", "general", {"Administrators"}, {{del, 5}}, "unable to process. 5",
       {name, del}, {"Administrators"}},
      {"no computer name", "general", {}, {{name, 87}},
       "Unable to get computer name (unable to get computer name (" + sysText("GetComputerNameExW", "", 87) + "))",
       {name}, {}},
  };
  for (const auto& c : cases) {
    f_.users = {{"bob", UF_NORMAL_ACCOUNT, "", c.before}};
    f_.failing = c.failing;
    f_.calls.clear();
    EXPECT_EQ(errorText(p_.SetPrivilege("bob", c.privilege)), c.want) << c.name;
    EXPECT_EQ(f_.calls, c.calls) << c.name;
    EXPECT_EQ(f_.users[0].groups, c.after) << c.name;
  }
}

TEST_F(AccountsTest, ReadingAccounts) {
  f_.users = {{"alice", UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE, "Alice A", {"Users"}},
              {"bob", UF_NORMAL_ACCOUNT, "", {"Users", "Administrators"}}};
  EXPECT_EQ(p_.List().value_or(Strings{"?"}), (Strings{"alice", "bob"}));
  EXPECT_EQ(f_.calls.back(), "NetUserEnum(1, 2, 0xffffffff)");
  EXPECT_EQ(p_.GetDisplayName("alice").value_or("?"), "Alice A");
  EXPECT_EQ(p_.GetEnabled("alice").value_or(true), false);
  EXPECT_EQ(p_.GetEnabled("bob").value_or(false), true);
  EXPECT_EQ(p_.IsExists("bob").value_or(false), true);
  EXPECT_EQ(p_.IsExists("nobody").value_or(true), false);
  auto missing = p_.GetEnabled("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to get data structure");
  // Membership through a nested group is reported by Windows and counts.
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "administrator");
  EXPECT_EQ(f_.calls.back(), "NetUserGetLocalGroups(bob, 0, 1)");
  EXPECT_EQ(p_.IsUserInAdminGroup("alice").value_or(true), false);
  f_.users[0].groups = {"administrators"};  // the name is compared exactly
  EXPECT_EQ(p_.GetPrivilege("alice").value_or("?"), "general");

  f_.failing = {{"NetUserEnum(1, 2, 0xffffffff)", 5}, {"NetUserGetInfo(bob, 1)", 5},
                {"NetUserGetLocalGroups(bob, 0, 1)", 5}};
  EXPECT_EQ(p_.List().error().Message(), "error fetching user entry");
  EXPECT_FALSE(p_.IsExists("bob"));
  EXPECT_EQ(p_.GetPrivilege("bob").error().Message(), "error fetching user entry");
  // A name Windows cannot take is refused before any call.
  f_.calls.clear();
  EXPECT_FALSE(p_.IsExists(std::string("a\0b", 3)));
  EXPECT_FALSE(p_.GetEnabled(std::string("a\0b", 3)));
  EXPECT_TRUE(f_.calls.empty());
}

TEST_F(AccountsTest, ExactOrdinarySidMatchesTheNameExactly) {
  f_.users = {{"alice", UF_NORMAL_ACCOUNT, "", {}, "S-1-5-21-100-200-300-1001"},
              {"Bob", UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE, "", {}, "S-1-5-21-100-200-300-1002"},
              {"trust$", UF_INTERDOMAIN_TRUST_ACCOUNT, "", {}, "S-1-5-21-100-200-300-1003"}};
  struct Case {
    std::string name;
    std::optional<std::string> sid;
  } cases[] = {
      {"alice", "S-1-5-21-100-200-300-1001"},
      {"Bob", "S-1-5-21-100-200-300-1002"},  // disabled still names the account
      {"bob", std::nullopt},                 // Windows finds it, the name differs
      {"ALICE", std::nullopt},
      {"trust$", std::nullopt},  // not a normal account
      {"nobody", std::nullopt},
      {"", std::nullopt},
      {std::string("alice\0x", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ExactOrdinarySid(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.sid) << c.name;
  }
  EXPECT_EQ(f_.calls.front(), "NetUserGetInfo(alice, 23)");

  f_.failing = {{"NetUserGetInfo(alice, 23)", 5}};
  auto failed = ExactOrdinarySid("alice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "NetUserGetInfo alice: status 5");
}

TEST_F(AccountsTest, CreateModifyRemove) {
  UserCtx carol;
  carol.Username = "carol";
  carol.DisplayName = "Carol C";
  carol.Privilege = "administrator";
  ASSERT_EQ(errorText(p_.Create(carol, "pw")), "ok");
  EXPECT_EQ(f_.calls, (Strings{"NetUserAdd(1, carol, priv=1, flags=0x10241, comment=Quorith Plenx Identity Agent "
                                "service account)",
                                "NetUserSetInfo(carol, 1011, Carol C)", "GetComputerNameExW(4, 64)",
                                "Del(Users, 3, HOST\\carol, n=1)", "Add(Administrators, 3, HOST\\carol, n=1)"}));
  EXPECT_EQ(errorText(p_.Create(carol, "pw")), "Unable to process: status=2224 error=0");

  // Modify: the enabled flag and privilege first, so that a refused full
  // name keeps neither a disabled user enabled nor a demoted one privileged.
  f_.calls.clear();
  carol.DisplayName = "";
  carol.Privilege = "general";
  carol.UserStatus = "Disabled";
  f_.failing = {{"NetUserSetInfo(carol, 1011, )", 2221}};
  EXPECT_EQ(errorText(p_.Modify(carol)), "SetDisplayName procNetUserSetInfo.Call failed, 2221");
  const Strings modify{"NetUserGetInfo(carol, 1)", "NetUserGetInfo(carol, 10)", "NetUserSetInfo(carol, 1008, 0x10243)",
                       "GetComputerNameExW(4, 64)", "Del(Administrators, 3, HOST\\carol, n=1)",
                       "Add(Users, 3, HOST\\carol, n=1)", "NetUserSetInfo(carol, 1011, )"};
  EXPECT_EQ(f_.calls, modify);
  EXPECT_EQ(p_.GetEnabled("carol").value_or(true), false);
  EXPECT_EQ(p_.GetPrivilege("carol").value_or("?"), "general");
  EXPECT_EQ(f_.find("carol")->fullName, "Carol C");
  f_.failing.clear();
  f_.calls.clear();
  ASSERT_EQ(errorText(p_.Modify(carol)), "ok");
  EXPECT_EQ(f_.calls.back(), "NetUserSetInfo(carol, 1011, )");
  EXPECT_EQ(f_.find("carol")->fullName, "");
  f_.calls.clear();
  ASSERT_EQ(errorText(p_.SetEnabled("carol", true)), "ok");
  EXPECT_EQ(f_.calls.back(), "NetUserSetInfo(carol, 1008, 0x10241)");
  f_.failing = {{"NetUserSetInfo(carol, 1011, x)", 2221}};
  EXPECT_EQ(errorText(p_.SetDisplayName("carol", "x")), "SetDisplayName procNetUserSetInfo.Call failed, 2221");

  ASSERT_EQ(errorText(p_.Remove(carol)), "ok");
  EXPECT_EQ(errorText(p_.Remove(carol)), "Unable to process. 2221");
  EXPECT_EQ(errorText(p_.CleanupUserSetting("carol")), "ok");
}

TEST_F(AccountsTest, LogoutEndsTheFirstMatchingSession) {
  struct Case {
    const char* name;
    std::vector<std::pair<DWORD, std::string>> sessions;
    std::map<std::string, DWORD> failing;
    std::string want;
    Strings calls;
  };
  const std::string list = "WTSEnumerateSessionsA(true, 0, 1)";
  auto query = [](int id) { return fmt::format("WTSQuerySessionInformationA({}, 5)", id); };
  const Case cases[] = {
      {"no session: success, nothing ended", {{0, ""}, {1, "alice"}}, {}, "ok", {list, query(0), query(1)}},
      {"no sessions at all", {}, {}, "ok", {list}},
      {"first match under case folding",
       {{1, "alice"}, {2, "BOB"}, {3, "bob"}},
       {},
       "ok",
       {list, query(1), query(2), "WTSLogoffSession(2, wait=0)"}},
      {"enumeration fails", {{2, "bob"}}, {{list, 5}}, sysText("WTSEnumerateSessionsA", "", 5), {list}},
      {"a failed query ends the search", {{1, "alice"}, {2, "bob"}}, {{query(1), 5}},
       sysText("WTSQuerySessionInformationA", "1", 5), {list, query(1)}},
      {"logoff fails", {{2, "bob"}}, {{"WTSLogoffSession(2, wait=0)", 5}},
       "Logout user failed (" + sysText("WTSLogoffSession", "", 5) + ")",
       {list, query(2), "WTSLogoffSession(2, wait=0)"}},
  };
  for (const auto& c : cases) {
    f_.sessions = c.sessions;
    f_.failing = c.failing;
    f_.calls.clear();
    EXPECT_EQ(errorText(p_.Logout("bob")), c.want) << c.name;
    EXPECT_EQ(f_.calls, c.calls) << c.name;
    f_.calls.clear();
    EXPECT_EQ(errorText(p_.LogoutWithoutCheck("bob")), c.want) << c.name;
  }
}

TEST_F(AccountsTest, ServiceGroupAndComputerName) {
  f_.users = {{"svc"}};
  EXPECT_EQ(errorText(p_.AdjustServiceGroup("svc", "add")), "ok");
  EXPECT_EQ(f_.calls, (Strings{"Add(Administrators, 3, NT Service\\svc, n=1)"}));
  f_.calls.clear();
  EXPECT_EQ(errorText(p_.AdjustServiceGroup("svc", "Add")), "unknown action Add");
  EXPECT_TRUE(f_.calls.empty());
  // A name longer than the first buffer is asked for again.
  f_.computer = std::string(70, 'N');
  EXPECT_EQ(p_.GetComputerName().value_or("?"), f_.computer);
  EXPECT_EQ(f_.calls, (Strings{"GetComputerNameExW(4, 64)", "GetComputerNameExW(4, 71)"}));
}

}  // namespace
}  // namespace user::platform
