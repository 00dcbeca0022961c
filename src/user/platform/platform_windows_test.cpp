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
#include "user/platform/account_api_windows.h"
#include "user/platform/platform.h"
#include "user/user.h"

namespace user::platform {
namespace {

using Strings = std::vector<std::string>;

// Puts the fake in place of the system's functions for one test.
class AccountsTest : public ::testing::Test {
 protected:
  // The base functions are swapped only after f_ is built, and the destructor body puts the
  // system's back while f_ still exists, so the installed table does not point at a dead fake.
  AccountsTest() { fakes::UseFakeAccounts(&f_); }
  ~AccountsTest() override {
    // A buffer leaves f_.live only when it is given back, so anything still there at the end of a
    // test is a leak in the code under test.
    EXPECT_TRUE(f_.live.empty()) << f_.live.size() << " buffers never released";
    // The streamed text is evaluated only when the check fails, which is when badFrees has an
    // element for front() to return.
    EXPECT_TRUE(f_.badFrees.empty()) << "freed what was never handed out: " << f_.badFrees.front();
    fakes::UseFakeAccounts(nullptr);
  }
  fakes::FakeAccounts f_;
  UserPlatform p_;
};

// Flattens a status to text so that one table column can hold both outcomes; error() is read only
// when the status is a failure.
std::string errorText(const core::Status& st) { return st ? "ok" : st.error().Message(); }
// The system's wording of an error code differs between Windows versions.
std::string sysText(std::string_view op, std::string_view object, DWORD code) {
  // Expected texts are built with the same helper at run time, so only the operation, object and
  // code are fixed by the tests.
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
      {"other failure returned", {"carol"}, 3,
       "Rename procNetUserSetInfo.Call failed, 2221 (NERR_UserNotFound: the user name could not be found)",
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

// Windows answers a rename onto a taken name with one of several codes,
// a group's name included: each is the collision the caller tests for.
TEST_F(AccountsTest, RenameCollisionCodes) {
  f_.users = {{"alice"}};
  for (DWORD code : std::initializer_list<DWORD>{NERR_UserExists, NERR_GroupExists, ERROR_ALREADY_EXISTS, ERROR_ALIAS_EXISTS}) {
    f_.failing = {{"NetUserSetInfo(alice, 0, bob)", code}};
    auto st = p_.Rename("alice", "bob");
    ASSERT_FALSE(st) << code;
    EXPECT_TRUE(core::Is(st.error(), ErrorRenameUserToExisting())) << code << ": " << st.error().Message();
  }
  f_.failing.clear();
  auto group = p_.Rename("alice", "users");
  ASSERT_FALSE(group);
  EXPECT_TRUE(core::Is(group.error(), ErrorRenameUserToExisting())) << group.error().Message();
  f_.failing = {{"NetUserSetInfo(alice, 0, bob)", ERROR_ACCESS_DENIED}};
  auto denied = p_.Rename("alice", "bob");
  ASSERT_FALSE(denied);
  EXPECT_FALSE(core::Is(denied.error(), ErrorRenameUserToExisting()));
  EXPECT_EQ(denied.error().Message(), "Rename procNetUserSetInfo.Call failed, 5 (ERROR_ACCESS_DENIED: the caller may "
                                      "not change local accounts (not an administrator))");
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
  const std::string users = "LookupAccountSidW(S-1-5-32-545, 64, 64)", admins = "LookupAccountSidW(S-1-5-32-544, 64, 64)";
  const Case cases[] = {
      {"general", "general", {"Administrators"}, {}, "ok", {name, users, admins, del, add}, {"Users"}},
      {"sudo is general too", "sudo", {"Administrators", "Users"}, {}, "ok", {name, users, admins, del, add},
       {"Users"}},
      {"empty word", "", {}, {}, "ok", {name, users, admins, del, add}, {"Users"}},
      {"already there (1377, 1378)", "general", {"Users"}, {}, "ok", {name, users, admins, del, add}, {"Users"}},
      {"administrator", "administrator", {"Users"}, {}, "ok", {name, users, admins, toAdmin[0], toAdmin[1]},
       {"Administrators"}},
      {"letter case matters", "Administrator", {}, {}, "ok", {name, users, admins, del, add}, {"Users"}},
      {"failed leave skips the join", "general", {"Administrators"}, {{del, 5}},
       "unable to process. 5 (ERROR_ACCESS_DENIED: the caller may not change local accounts (not an administrator))",
       {name, users, admins, del}, {"Administrators"}},
      {"a group Windows does not have", "general", {}, {{add, ERROR_NO_SUCH_ALIAS}},
       "unable to process. 1376 (ERROR_NO_SUCH_ALIAS: the local group does not exist)",
       {name, users, admins, del, add}, {}},
      {"no computer name", "general", {}, {{name, 87}},
       "Unable to get computer name (unable to get computer name (" + sysText("GetComputerNameExW", "", 87) + "))",
       {name}, {}},
      {"the group's name cannot be looked up", "general", {"Administrators"}, {{users, ERROR_NONE_MAPPED}},
       sysText("LookupAccountSidW", "S-1-5-32-545", ERROR_NONE_MAPPED), {name, users}, {"Administrators"}},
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

// The built-in groups are found by SID: on a German system they are
// "Administratoren" and "Benutzer", and an account merely named
// "Administrators" grants nothing.
TEST_F(AccountsTest, GroupsByTheirLocalName) {
  f_.groupNames = {{"S-1-5-32-544", "Administratoren"}, {"S-1-5-32-545", "Benutzer"}};
  f_.users = {{"bob", UF_NORMAL_ACCOUNT, "", {"Benutzer"}}, {"eve", UF_NORMAL_ACCOUNT, "", {"Administrators"}}};
  ASSERT_EQ(errorText(p_.SetPrivilege("bob", "administrator")), "ok");
  EXPECT_EQ(f_.users[0].groups, Strings{"Administratoren"});
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "administrator");
  EXPECT_EQ(p_.GetPrivilege("eve").value_or("?"), "general");
  ASSERT_EQ(errorText(p_.SetPrivilege("bob", "general")), "ok");
  EXPECT_EQ(f_.users[0].groups, Strings{"Benutzer"});
  f_.calls.clear();
  ASSERT_EQ(errorText(p_.AdjustServiceGroup("bob", "add")), "ok");
  EXPECT_EQ(f_.calls.back(), "Add(Administratoren, 3, NT Service\\bob, n=1)");

  // A name longer than the first buffer: Windows says the size, with its
  // terminating zero, and the second call takes it.
  const std::string longName(70, 'A');
  f_.groupNames["S-1-5-32-544"] = longName;
  f_.calls.clear();
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "general");
  EXPECT_EQ(f_.calls, (Strings{"NetUserGetLocalGroups(bob, 0, 1)", "LookupAccountSidW(S-1-5-32-544, 64, 64)",
                               "LookupAccountSidW(S-1-5-32-544, 71, 8)"}));
}

TEST_F(AccountsTest, ReadingAccounts) {
  f_.users = {{"alice", UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE, "Alice A", {"Users"}},
              {"bob", UF_NORMAL_ACCOUNT, "", {"Users", "Administrators"}}};
  EXPECT_EQ(p_.List().value_or(Strings{"?"}), (Strings{"alice", "bob"}));
  EXPECT_EQ(f_.calls.back(), "NetUserEnum(1, 2, 0xffffffff, resume=0)");
  EXPECT_EQ(p_.GetDisplayName("alice").value_or("?"), "Alice A");
  EXPECT_EQ(p_.GetEnabled("alice").value_or(true), false);
  EXPECT_EQ(p_.GetEnabled("bob").value_or(false), true);
  EXPECT_EQ(p_.IsExists("bob").value_or(false), true);
  EXPECT_EQ(p_.IsExists("nobody").value_or(true), false);
  auto missing = p_.GetEnabled("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "NetUserGetInfo level 1 nobody: 2221 (NERR_UserNotFound: the user name could not be found)");
  // Each record's status counts, not whether a buffer came back.
  f_.failing = {{"NetUserGetInfo(alice, 10)", ERROR_ACCESS_DENIED}};
  auto denied = p_.GetDisplayName("alice");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "NetUserGetInfo level 10 alice: 5 (ERROR_ACCESS_DENIED: the caller may not "
                                      "change local accounts (not an administrator))");
  f_.failing.clear();
  // Membership through a nested group is reported by Windows and counts.
  f_.calls.clear();
  EXPECT_EQ(p_.GetPrivilege("bob").value_or("?"), "administrator");
  EXPECT_EQ(f_.calls.front(), "NetUserGetLocalGroups(bob, 0, 1)");
  EXPECT_EQ(p_.IsUserInAdminGroup("alice").value_or(true), false);
  f_.users[0].groups = {"administrators"};  // the name is compared exactly
  EXPECT_EQ(p_.GetPrivilege("alice").value_or("?"), "general");

  f_.failing = {{"NetUserEnum(1, 2, 0xffffffff, resume=0)", 5}, {"NetUserGetInfo(bob, 1)", 5},
                {"NetUserGetLocalGroups(bob, 0, 1)", 2221}};
  EXPECT_EQ(p_.List().error().Message(),
            "error fetching user entry (NetUserEnum : 5 (ERROR_ACCESS_DENIED: the caller may not change local "
            "accounts (not an administrator)))");
  EXPECT_FALSE(p_.IsExists("bob"));
  EXPECT_EQ(p_.GetPrivilege("bob").error().Message(),
            "error fetching user entry (NetUserGetLocalGroups bob: 2221 (NERR_UserNotFound: the user name could not "
            "be found))");
  // A name Windows cannot take is refused before any call.
  f_.calls.clear();
  EXPECT_FALSE(p_.IsExists(std::string("a\0b", 3)));
  EXPECT_FALSE(p_.GetEnabled(std::string("a\0b", 3)));
  EXPECT_TRUE(f_.calls.empty());
}

// Windows may hand the list out in parts: each ERROR_MORE_DATA part is
// kept and the resume handle asks for the next.
TEST_F(AccountsTest, ListFollowsTheResumeHandle) {
  f_.users = {{"a"}, {"b"}, {"c"}};
  f_.enumPage = 2;
  EXPECT_EQ(p_.List().value_or(Strings{"?"}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(f_.calls, (Strings{"NetUserEnum(1, 2, 0xffffffff, resume=0)", "NetUserEnum(1, 2, 0xffffffff, resume=2)"}));
  f_.calls.clear();
  f_.failing = {{"NetUserEnum(1, 2, 0xffffffff, resume=2)", ERROR_ACCESS_DENIED}};
  auto failed = p_.List();
  ASSERT_FALSE(failed);
  EXPECT_EQ(f_.calls.size(), 2u);
  f_.failing.clear();
  f_.enumPage = 1;
  f_.users.push_back({"d"});
  EXPECT_EQ(p_.List().value_or(Strings{"?"}), (Strings{"a", "b", "c", "d"}));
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
  EXPECT_EQ(failed.error().Message(), "NetUserGetInfo alice: 5 (ERROR_ACCESS_DENIED: the caller may not change local "
                                      "accounts (not an administrator))");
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
                                "LookupAccountSidW(S-1-5-32-545, 64, 64)", "LookupAccountSidW(S-1-5-32-544, 64, 64)",
                                "Del(Users, 3, HOST\\carol, n=1)", "Add(Administrators, 3, HOST\\carol, n=1)"}));
  EXPECT_EQ(errorText(p_.Create(carol, "pw")),
            "Unable to process: status=2224 (NERR_UserExists: an account has that name) error=0");

  // Modify: the enabled flag and privilege first, so that a refused full
  // name keeps neither a disabled user enabled nor a demoted one privileged.
  f_.calls.clear();
  carol.DisplayName = "";
  carol.Privilege = "general";
  carol.UserStatus = "Disabled";
  f_.failing = {{"NetUserSetInfo(carol, 1011, )", 2221}};
  const std::string notFound = "2221 (NERR_UserNotFound: the user name could not be found)";
  EXPECT_EQ(errorText(p_.Modify(carol)), "SetDisplayName procNetUserSetInfo.Call failed, " + notFound);
  const Strings modify{"NetUserGetInfo(carol, 1)", "NetUserGetInfo(carol, 10)", "NetUserSetInfo(carol, 1008, 0x10243)",
                       "GetComputerNameExW(4, 64)", "LookupAccountSidW(S-1-5-32-545, 64, 64)",
                       "LookupAccountSidW(S-1-5-32-544, 64, 64)", "Del(Administrators, 3, HOST\\carol, n=1)",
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
  EXPECT_EQ(errorText(p_.SetDisplayName("carol", "x")), "SetDisplayName procNetUserSetInfo.Call failed, " + notFound);

  ASSERT_EQ(errorText(p_.Remove(carol)), "ok");
  EXPECT_EQ(errorText(p_.Remove(carol)), "Unable to process. " + notFound);
  EXPECT_EQ(errorText(p_.CleanupUserSetting("carol")), "ok");
}

// Every session of the local account ends: the user's name as Windows
// compares it, the domain this computer's (a domain account "HQ\\bob" is
// another person).
TEST_F(AccountsTest, LogoutEndsEverySessionOfTheLocalAccount) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeSession> sessions;
    std::map<std::string, DWORD> failing;
    std::string want;
    Strings calls;
  };
  const std::string host = "GetComputerNameExW(4, 64)", list = "WTSEnumerateSessionsW(true, 0, 1)";
  auto user = [](int id) { return fmt::format("WTSQuerySessionInformationW({}, 5)", id); };
  auto domain = [](int id) { return fmt::format("WTSQuerySessionInformationW({}, 7)", id); };
  auto logoff = [](int id) { return fmt::format("WTSLogoffSession({}, wait=0)", id); };
  const Case cases[] = {
      {"no session of the user: success, nothing ended", {{0, ""}, {1, "alice"}}, {}, "ok",
       {host, list, user(0), user(1)}},
      {"no sessions at all", {}, {}, "ok", {host, list}},
      {"every match under case folding",
       {{1, "alice"}, {2, "BOB"}, {3, "bob", "host"}},
       {},
       "ok",
       {host, list, user(1), user(2), domain(2), user(3), domain(3), logoff(2), logoff(3)}},
      {"a domain account of the same name stays", {{2, "bob", "HQ"}, {3, "bob"}}, {}, "ok",
       {host, list, user(2), domain(2), user(3), domain(3), logoff(3)}},
      {"enumeration fails", {{2, "bob"}}, {{list, 5}}, sysText("WTSEnumerateSessionsW", "", 5), {host, list}},
      {"a failed query ends the search", {{1, "alice"}, {2, "bob"}}, {{user(1), 5}},
       sysText("WTSQuerySessionInformationW", "1", 5), {host, list, user(1)}},
      {"a failed log-off spares no other session", {{2, "bob"}, {3, "bob"}}, {{logoff(2), 5}},
       "Logout user failed (" + sysText("WTSLogoffSession", "2", 5) + ")",
       {host, list, user(2), domain(2), user(3), domain(3), logoff(2), logoff(3)}},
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
  EXPECT_EQ(f_.calls, (Strings{"LookupAccountSidW(S-1-5-32-544, 64, 64)", "Add(Administrators, 3, NT Service\\svc, n=1)"}));
  f_.calls.clear();
  EXPECT_EQ(errorText(p_.AdjustServiceGroup("svc", "Add")), "unknown action Add");
  EXPECT_EQ(f_.calls, (Strings{"LookupAccountSidW(S-1-5-32-544, 64, 64)"}));
  // A name longer than the first buffer is asked for again.
  f_.calls.clear();
  f_.computer = std::string(70, 'N');
  EXPECT_EQ(p_.GetComputerName().value_or("?"), f_.computer);
  EXPECT_EQ(f_.calls, (Strings{"GetComputerNameExW(4, 64)", "GetComputerNameExW(4, 71)"}));
}

}  // namespace
}  // namespace user::platform
