// The scripted account functions: each call is recorded under the fake's
// lock, answered from its tables and followed by its afterCall hook.
#include "user/platform/testing/fake_account_api_windows.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <sddl.h>

#include "core/account_name.h"
#include "core/win32.h"
#include "user/user.h"

namespace user::platform::fakes {

FakeUser* FakeAccounts::find(const std::string& name) {
  for (auto& u : users) {
    if (core::SameAccountName(u.name, name)) return &u;
  }
  return nullptr;
}

bool FakeAccounts::knownGroup(const std::string& name) const {
  for (const auto& [sid, local] : groupNames) {
    if (core::SameAccountName(local, name)) return true;
  }
  return false;
}

// Records first and looks up second, so a scripted failure is also in the log. Callers test
// whether a status is present, not its value: a scripted 0 also ends the call early, without
// touching the tables. The entry stays in failing, so a repeated call fails again.
std::optional<DWORD> FakeAccounts::call(std::string text) {
  calls.push_back(std::move(text));
  auto it = failing.find(calls.back());
  if (it == failing.end()) return std::nullopt;
  lastError = it->second;
  return it->second;
}

namespace {

// The replaced functions have no context argument, so they reach the fake through this pointer,
// which must not be null while one of them runs.
FakeAccounts* fake = nullptr;

// Holds the fake's lock for one call and runs its hook at the end.
struct Guard {
  Guard() { fake->mu.lock(); }
  // Runs on each way out of a faked function, early returns included, so the hook sees the tables
  // as the call left them. A hook that makes a faked call itself gets past the recursive lock but
  // is run again for that call.
  ~Guard() {
    if (fake->afterCall) fake->afterCall(*fake);
    fake->mu.unlock();
  }
  // A copy would run the hook and unlock a second time.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Moves ownership into live under the address the caller receives; erasing that entry is what
// frees the memory.
template <typename T>
T* hand(std::shared_ptr<T> p) {
  fake->live[p.get()] = p;
  return p.get();
}

std::string s(LPCWSTR w) { return w ? core::Narrow(w) : "(null)"; }

// Storage for a returned record array and the strings it points into.
template <typename Rec>
struct Block {
  std::vector<Rec> recs;
  std::deque<std::wstring> strings;  // keeps each text in place
  // Returns a pointer that stays good as more texts are added, since a deque does not move its
  // elements on push_back. In a vector, short strings would move along with their characters.
  wchar_t* keep(const std::string& text) {
    strings.push_back(core::Widen(text));
    return strings.back().data();
  }
};

// The key is the address of the records, not of the Block, because that is what the caller gives
// back. The entry owns the whole Block, so one release frees records and strings together. Add all
// records before this, as growth would move them.
template <typename Rec>
LPBYTE handOut(std::shared_ptr<Block<Rec>> b) {
  auto* recs = b->recs.data();
  fake->live[recs] = b;
  return reinterpret_cast<LPBYTE>(recs);
}

AccountApi fakeApi() {
  AccountApi api = SystemAccountApi();
  api.NetUserAdd = [](LPCWSTR, DWORD level, LPBYTE buf, LPDWORD err) -> NET_API_STATUS {
    Guard g;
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
    Guard g;
    if (auto st = fake->call(fmt::format("NetUserDel({})", s(name)))) return *st;
    auto it = std::find_if(fake->users.begin(), fake->users.end(), [&](auto& u) { return core::SameAccountName(u.name, s(name)); });
    if (it == fake->users.end()) return NERR_UserNotFound;
    fake->users.erase(it);
    return NERR_Success;
  };
  api.NetUserEnum = [](LPCWSTR, DWORD level, DWORD filter, LPBYTE* buf, DWORD max, LPDWORD read, LPDWORD total,
                       LPDWORD resume) -> NET_API_STATUS {
    Guard g;
    const DWORD from = resume ? *resume : 0;
    if (auto st = fake->call(fmt::format("NetUserEnum({}, {}, {:#x}, resume={})", level, filter, max, from))) return *st;
    const size_t n = fake->users.size();
    const size_t to = fake->enumPage == 0 ? n : std::min(n, from + fake->enumPage);
    auto b = std::make_shared<Block<USER_INFO_1>>();
    for (size_t i = from; i < to; ++i) b->recs.push_back(USER_INFO_1{b->keep(fake->users[i].name)});
    *read = static_cast<DWORD>(b->recs.size());
    *total = static_cast<DWORD>(n - from);
    *buf = handOut(b);
    // The handle is the caller's to pass back; its value is the fake's own.
    if (resume) *resume = to < n ? static_cast<DWORD>(to) : 0;
    return to < n ? ERROR_MORE_DATA : NERR_Success;
  };
  api.NetUserGetInfo = [](LPCWSTR, LPCWSTR name, DWORD level, LPBYTE* buf) -> NET_API_STATUS {
    Guard g;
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
    Guard g;
    std::string arg;
    if (level == 0) arg = s(reinterpret_cast<USER_INFO_0*>(buf)->usri0_name);
    if (level == 1008) arg = fmt::format("{:#x}", reinterpret_cast<USER_INFO_1008*>(buf)->usri1008_flags);
    if (level == 1011) arg = s(reinterpret_cast<USER_INFO_1011*>(buf)->usri1011_full_name);
    if (auto st = fake->call(fmt::format("NetUserSetInfo({}, {}, {})", s(name), level, arg))) return *st;
    FakeUser* u = fake->find(s(name));
    if (!u) return NERR_UserNotFound;
    if (level == 0) {
      if (FakeUser* other = fake->find(arg); other && other != u) return NERR_UserExists;
      // The local SAM keeps users and groups in one name space.
      if (fake->knownGroup(arg)) return ERROR_ALIAS_EXISTS;
      u->name = arg;
    }
    if (level == 1008) u->flags = reinterpret_cast<USER_INFO_1008*>(buf)->usri1008_flags;
    if (level == 1011) u->fullName = arg;
    return NERR_Success;
  };
  api.NetUserGetLocalGroups = [](LPCWSTR, LPCWSTR name, DWORD level, DWORD flags, LPBYTE* buf, DWORD, LPDWORD read,
                                 LPDWORD total) -> NET_API_STATUS {
    Guard g;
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
    if (!u) return ERROR_NO_SUCH_MEMBER;
    if (!fake->knownGroup(s(group))) return ERROR_NO_SUCH_ALIAS;
    auto& g = u->groups;
    const bool in = std::find(g.begin(), g.end(), s(group)) != g.end();
    if (std::string(op) == "Add") {
      if (in) return ERROR_MEMBER_IN_ALIAS;
      g.push_back(s(group));
    } else {
      if (!in) return ERROR_MEMBER_NOT_IN_ALIAS;
      g.erase(std::find(g.begin(), g.end(), s(group)));
    }
    return NERR_Success;
  };
  api.NetLocalGroupAddMembers = [](LPCWSTR, LPCWSTR group, DWORD level, LPBYTE buf, DWORD n) -> NET_API_STATUS {
    Guard g;
    return members("Add", group, level, buf, n);
  };
  api.NetLocalGroupDelMembers = [](LPCWSTR, LPCWSTR group, DWORD level, LPBYTE buf, DWORD n) -> NET_API_STATUS {
    Guard g;
    return members("Del", group, level, buf, n);
  };
  api.NetApiBufferFree = [](LPVOID p) -> NET_API_STATUS {
    Guard g;
    if (fake->live.erase(p) != 1) fake->badFrees.push_back("NetApiBufferFree");
    return NERR_Success;
  };
  api.WTSEnumerateSessionsW = [](HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* out,
                                 DWORD* count) -> BOOL {
    Guard g;
    if (fake->call(fmt::format("WTSEnumerateSessionsW({}, {}, {})", server == WTS_CURRENT_SERVER_HANDLE, reserved,
                               version)))
      return FALSE;
    auto b = std::make_shared<std::vector<WTS_SESSION_INFOW>>();
    for (auto& session : fake->sessions)
      b->push_back({session.id, const_cast<wchar_t*>(L"Console"), WTSActive});
    *count = static_cast<DWORD>(b->size());
    *out = b->empty() ? nullptr : hand(std::shared_ptr<WTS_SESSION_INFOW>(b, b->data()));
    return TRUE;
  };
  // A session's user or domain; one without a user has both empty.
  api.WTSQuerySessionInformationW = [](HANDLE, DWORD id, WTS_INFO_CLASS cls, LPWSTR* out, DWORD* bytes) -> BOOL {
    Guard g;
    if (fake->call(fmt::format("WTSQuerySessionInformationW({}, {})", id, static_cast<int>(cls)))) return FALSE;
    if (cls != WTSUserName && cls != WTSDomainName) {
      fake->lastError = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    auto it = std::find_if(fake->sessions.begin(), fake->sessions.end(), [&](auto& x) { return x.id == id; });
    if (it == fake->sessions.end()) {
      fake->lastError = ERROR_FILE_NOT_FOUND;
      return FALSE;
    }
    std::string value = cls == WTSUserName ? it->user : it->domain.empty() ? fake->computer : it->domain;
    if (it->user.empty()) value.clear();
    auto text = std::make_shared<std::wstring>(core::Widen(value));
    *bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
    *out = hand(std::shared_ptr<wchar_t>(text, text->data()));
    return TRUE;
  };
  api.WTSLogoffSession = [](HANDLE, DWORD id, BOOL wait) -> BOOL {
    Guard g;
    return !fake->call(fmt::format("WTSLogoffSession({}, wait={})", id, wait));
  };
  api.WTSFreeMemory = [](PVOID p) {
    Guard g;
    if (fake->live.erase(p) != 1) fake->badFrees.push_back("WTSFreeMemory");
  };
  api.GetComputerNameExW = [](COMPUTER_NAME_FORMAT format, LPWSTR buf, LPDWORD size) -> BOOL {
    Guard g;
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
  api.LookupAccountSidW = [](LPCWSTR, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain, LPDWORD domainSize,
                             PSID_NAME_USE use) -> BOOL {
    Guard g;
    LPWSTR text = nullptr;
    std::string sidText = "(invalid)";
    if (ConvertSidToStringSidW(sid, &text)) {
      sidText = core::Narrow(text);
      LocalFree(text);
    }
    if (fake->call(fmt::format("LookupAccountSidW({}, {}, {})", sidText, *nameSize, *domainSize))) return FALSE;
    auto it = fake->groupNames.find(sidText);
    if (it == fake->groupNames.end()) {
      fake->lastError = ERROR_NONE_MAPPED;
      return FALSE;
    }
    const std::wstring n = core::Widen(it->second), d = L"BUILTIN";
    // Too small a buffer: both sizes asked for, each with its zero.
    if (*nameSize <= n.size() || *domainSize <= d.size()) {
      *nameSize = static_cast<DWORD>(n.size() + 1);
      *domainSize = static_cast<DWORD>(d.size() + 1);
      fake->lastError = ERROR_INSUFFICIENT_BUFFER;
      return FALSE;
    }
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    std::copy(d.begin(), d.end(), domain);
    domain[d.size()] = 0;
    *nameSize = static_cast<DWORD>(n.size());
    *domainSize = static_cast<DWORD>(d.size());
    *use = SidTypeAlias;
    return TRUE;
  };
  return api;
}

}  // namespace

// Does not take ownership of f and takes no lock, so f must outlive its use and no faked call may
// be running during the switch.
void UseFakeAccounts(FakeAccounts* f) {
  fake = f;
  Api() = f ? fakeApi() : SystemAccountApi();
}

}  // namespace user::platform::fakes
