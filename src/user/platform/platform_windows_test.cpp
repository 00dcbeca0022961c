// UserPlatform on Windows against a scripted stand-in for the account and
// session functions (Wine's own are stubs): a few accounts, their groups and
// sessions, every call written down with its arguments.
#include "user/platform/account_api_windows.h"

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

struct FakeUser {
  std::string name;
  DWORD flags = UF_NORMAL_ACCOUNT;
  std::string fullName;
  Strings groups;  // direct and indirect
  std::string sid = "S-1-5-21-100-200-300-1001";
};

struct Fake {
  std::vector<FakeUser> users;
  std::vector<std::pair<DWORD, std::string>> sessions;
  std::string computer = "HOST";
  // A call (as written to `calls`) that fails with this status or error.
  std::map<std::string, DWORD> failing;
  Strings calls;
  // Buffers handed out and not yet given back.
  std::map<void*, std::shared_ptr<void>> live;
  DWORD lastError = 0;

  FakeUser* find(const std::string& name) {
    for (auto& u : users) {
      if (EqualFold(u.name, name)) return &u;
    }
    return nullptr;
  }
  // Records the call; its scripted status, if any.
  std::optional<DWORD> call(std::string text) {
    calls.push_back(text);
    auto it = failing.find(text);
    if (it == failing.end()) return std::nullopt;
    lastError = it->second;
    return it->second;
  }
  template <typename T>
  T* hand(std::shared_ptr<T> p) {
    live[p.get()] = p;
    return p.get();
  }
};

Fake* fake = nullptr;

std::string s(LPCWSTR w) { return w ? core::Narrow(w) : "(null)"; }

// Storage for a returned record array and the strings it points into.
template <typename Rec>
struct Block {
  std::vector<Rec> recs;
  std::vector<std::wstring> strings;
  wchar_t* keep(const std::string& text) {
    strings.reserve(64);
    strings.push_back(core::Widen(text));
    return strings.back().data();
  }
};

template <typename Rec>
LPBYTE handOut(std::shared_ptr<Block<Rec>> b) {
  auto* recs = b->recs.data();
  fake->live[recs] = b;
  return reinterpret_cast<LPBYTE>(recs);
}

AccountApi FakeApi() {
  AccountApi api = SystemAccountApi();
  api.NetUserAdd = [](LPCWSTR, DWORD level, LPBYTE buf, LPDWORD err) -> NET_API_STATUS {
    auto* u = reinterpret_cast<USER_INFO_1*>(buf);
    if (auto st = fake->call(fmt::format("NetUserAdd({}, {}, priv={}, flags={:#x}, comment={})", level,
                                         s(u->usri1_name), u->usri1_priv, u->usri1_flags, s(u->usri1_comment)))) {
      if (err) *err = 1;
      return *st;
    }
    if (fake->find(s(u->usri1_name))) return NERR_UserExists;
    fake->users.push_back({s(u->usri1_name), u->usri1_flags, "", {}});
    return NERR_Success;
  };
  api.NetUserDel = [](LPCWSTR, LPCWSTR name) -> NET_API_STATUS {
    if (auto st = fake->call(fmt::format("NetUserDel({})", s(name)))) return *st;
    auto it = std::find_if(fake->users.begin(), fake->users.end(), [&](auto& u) { return EqualFold(u.name, s(name)); });
    if (it == fake->users.end()) return NERR_UserNotFound;
    fake->users.erase(it);
    return NERR_Success;
  };
  api.NetUserEnum = [](LPCWSTR, DWORD level, DWORD filter, LPBYTE* buf, DWORD max, LPDWORD read, LPDWORD total,
                       LPDWORD) -> NET_API_STATUS {
    if (auto st = fake->call(fmt::format("NetUserEnum({}, {}, {:#x})", level, filter, max))) return *st;
    auto b = std::make_shared<Block<USER_INFO_1>>();
    for (auto& u : fake->users) b->recs.push_back(USER_INFO_1{b->keep(u.name)});
    *read = *total = static_cast<DWORD>(b->recs.size());
    *buf = handOut(b);
    return NERR_Success;
  };
  api.NetUserGetInfo = [](LPCWSTR, LPCWSTR name, DWORD level, LPBYTE* buf) -> NET_API_STATUS {
    if (auto st = fake->call(fmt::format("NetUserGetInfo({}, {})", s(name), level))) return *st;
    FakeUser* u = fake->find(s(name));
    if (!u) return NERR_UserNotFound;
    if (level == 1) {
      auto b = std::make_shared<Block<USER_INFO_1>>();
      USER_INFO_1 r{};
      r.usri1_name = b->keep(u->name);
      r.usri1_flags = u->flags;
      r.usri1_priv = USER_PRIV_USER;
      b->recs.push_back(r);
      *buf = handOut(b);
    } else if (level == 23) {
      struct WithSid : Block<USER_INFO_23> {
        std::vector<BYTE> sid;
      };
      auto b = std::make_shared<WithSid>();
      PSID sid = nullptr;
      if (!ConvertStringSidToSidW(core::Widen(u->sid).c_str(), &sid)) return ERROR_INVALID_SID;
      b->sid.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
      LocalFree(sid);
      USER_INFO_23 r{};
      r.usri23_name = b->keep(u->name);
      r.usri23_flags = u->flags;
      r.usri23_user_sid = b->sid.data();
      b->recs.push_back(r);
      *buf = handOut<USER_INFO_23>(b);
    } else {
      auto b = std::make_shared<Block<USER_INFO_10>>();
      USER_INFO_10 r{};
      r.usri10_name = b->keep(u->name);
      r.usri10_full_name = b->keep(u->fullName);
      b->recs.push_back(r);
      *buf = handOut(b);
    }
    return NERR_Success;
  };
  api.NetUserSetInfo = [](LPCWSTR, LPCWSTR name, DWORD level, LPBYTE buf, LPDWORD) -> NET_API_STATUS {
    std::string arg;
    if (level == 0) arg = s(reinterpret_cast<USER_INFO_0*>(buf)->usri0_name);
    if (level == 1008) arg = fmt::format("{:#x}", reinterpret_cast<USER_INFO_1008*>(buf)->usri1008_flags);
    if (level == 1011) arg = s(reinterpret_cast<USER_INFO_1011*>(buf)->usri1011_full_name);
    if (auto st = fake->call(fmt::format("NetUserSetInfo({}, {}, {})", s(name), level, arg))) return *st;
    FakeUser* u = fake->find(s(name));
    if (!u) return NERR_UserNotFound;
    if (level == 0) {
      if (FakeUser* other = fake->find(arg); other && other != u) return NERR_UserExists;
      u->name = arg;
    }
    if (level == 1008) u->flags = reinterpret_cast<USER_INFO_1008*>(buf)->usri1008_flags;
    if (level == 1011) u->fullName = arg;
    return NERR_Success;
  };
  api.NetUserGetLocalGroups = [](LPCWSTR, LPCWSTR name, DWORD level, DWORD flags, LPBYTE* buf, DWORD, LPDWORD read,
                                 LPDWORD total) -> NET_API_STATUS {
    if (auto st = fake->call(fmt::format("NetUserGetLocalGroups({}, {}, {})", s(name), level, flags))) return *st;
    FakeUser* u = fake->find(s(name));
    if (!u) return NERR_UserNotFound;
    auto b = std::make_shared<Block<LOCALGROUP_USERS_INFO_0>>();
    for (auto& g : u->groups) b->recs.push_back({b->keep(g)});
    *read = *total = static_cast<DWORD>(b->recs.size());
    *buf = b->recs.empty() ? nullptr : handOut(b);
    return NERR_Success;
  };
  static auto members = [](const char* op, LPCWSTR group, DWORD level, LPBYTE buf, DWORD n) -> NET_API_STATUS {
    auto* m = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_3*>(buf);
    const std::string who = s(m->lgrmi3_domainandname);
    if (auto st = fake->call(fmt::format("{}({}, {}, {}, n={})", op, s(group), level, who, n))) return *st;
    FakeUser* u = fake->find(who.substr(who.find('\\') + 1));
    if (!u) return 1388;  // ERROR_NO_SUCH_MEMBER
    auto& g = u->groups;
    const bool in = std::find(g.begin(), g.end(), s(group)) != g.end();
    if (std::string(op) == "Add") {
      if (in) return 1378;
      g.push_back(s(group));
    } else {
      if (!in) return 1377;
      g.erase(std::find(g.begin(), g.end(), s(group)));
    }
    return NERR_Success;
  };
  api.NetLocalGroupAddMembers = [](LPCWSTR, LPCWSTR group, DWORD level, LPBYTE buf, DWORD n) -> NET_API_STATUS {
    return members("Add", group, level, buf, n);
  };
  api.NetLocalGroupDelMembers = [](LPCWSTR, LPCWSTR group, DWORD level, LPBYTE buf, DWORD n) -> NET_API_STATUS {
    return members("Del", group, level, buf, n);
  };
  api.NetApiBufferFree = [](LPVOID p) -> NET_API_STATUS {
    EXPECT_EQ(fake->live.erase(p), 1u) << "freed a buffer not handed out";
    return NERR_Success;
  };
  api.WTSEnumerateSessionsA = [](HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOA* out,
                                 DWORD* count) -> BOOL {
    if (fake->call(fmt::format("WTSEnumerateSessionsA({}, {}, {})", server == WTS_CURRENT_SERVER_HANDLE, reserved,
                               version)))
      return FALSE;
    auto b = std::make_shared<std::vector<WTS_SESSION_INFOA>>();
    for (auto& [id, name] : fake->sessions) b->push_back({id, const_cast<char*>("Console"), WTSActive});
    *count = static_cast<DWORD>(b->size());
    *out = b->empty() ? nullptr : fake->hand(std::shared_ptr<WTS_SESSION_INFOA>(b, b->data()));
    return TRUE;
  };
  api.WTSQuerySessionInformationA = [](HANDLE, DWORD id, WTS_INFO_CLASS cls, LPSTR* out, DWORD* bytes) -> BOOL {
    if (fake->call(fmt::format("WTSQuerySessionInformationA({}, {})", id, static_cast<int>(cls)))) return FALSE;
    auto it = std::find_if(fake->sessions.begin(), fake->sessions.end(), [&](auto& p) { return p.first == id; });
    auto text = std::make_shared<std::string>(it == fake->sessions.end() ? "" : it->second);
    *bytes = static_cast<DWORD>(text->size() + 1);
    *out = fake->hand(std::shared_ptr<char>(text, text->data()));
    return TRUE;
  };
  api.WTSLogoffSession = [](HANDLE, DWORD id, BOOL wait) -> BOOL {
    return !fake->call(fmt::format("WTSLogoffSession({}, wait={})", id, wait));
  };
  api.WTSFreeMemory = [](PVOID p) { EXPECT_EQ(fake->live.erase(p), 1u) << "freed memory not handed out"; };
  api.GetComputerNameExW = [](COMPUTER_NAME_FORMAT format, LPWSTR buf, LPDWORD size) -> BOOL {
    if (fake->call(fmt::format("GetComputerNameExW({}, {})", static_cast<int>(format), *size))) return FALSE;
    const std::wstring name = core::Widen(fake->computer);
    if (*size <= name.size()) {
      *size = static_cast<DWORD>(name.size() + 1);
      fake->lastError = ERROR_MORE_DATA;
      return FALSE;
    }
    std::copy(name.begin(), name.end(), buf);
    buf[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
  };
  api.GetLastError = []() -> DWORD { return fake->lastError; };
  return api;
}

// Puts the fake in place of the system's functions for one test.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() {
    fake = &f_;
    Api() = FakeApi();
  }
  ~AccountsTest() override {
    EXPECT_TRUE(f_.live.empty()) << f_.live.size() << " buffers never released";
    Api() = SystemAccountApi();
    fake = nullptr;
  }
  Fake f_;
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

  // Modify: full name (cleared when empty), privilege, then the enabled flag.
  f_.calls.clear();
  carol.DisplayName = "";
  carol.Privilege = "general";
  carol.UserStatus = "Disabled";
  ASSERT_EQ(errorText(p_.Modify(carol)), "ok");
  EXPECT_EQ(f_.calls, (Strings{"NetUserSetInfo(carol, 1011, )", "GetComputerNameExW(4, 64)",
                                "Del(Administrators, 3, HOST\\carol, n=1)", "Add(Users, 3, HOST\\carol, n=1)",
                                "NetUserGetInfo(carol, 1)", "NetUserGetInfo(carol, 10)",
                                "NetUserSetInfo(carol, 1008, 0x10243)"}));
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
