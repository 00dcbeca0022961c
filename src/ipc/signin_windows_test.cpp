// A sign-in over the named pipe as the agent serves it: the real server,
// dispatch and SRP handshake, the user's record from a verifier store on
// disk, the local account looked up through a fake of the account functions
// (Wine's are stubs), and the client library at the other end.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/win32.h"
#include "crypto/crypto.h"
#include "crypto/protector.h"
#include "db/db.h"
#include "ipc/client/client.h"
#include "ipc/handler/handler.h"
#include "ipc/ipc.h"
#include "ipc/ipc_internal.h"
#include "ipc/pipe_windows.h"
#include "srp/srp.h"
#include "test_support/test_support.h"
#include "user/platform/account_api_windows.h"
#include "utils/flag_watcher.h"

namespace ipc {
namespace {

using client::Answer;
using client::Client;
using namespace std::chrono_literals;
using user::platform::AccountApi;

constexpr const char* kPassword = "p@ss w0rd";
constexpr const char* kAliceSid = "S-1-5-21-100-200-300-1001";

// The local accounts as NetUserGetInfo level 23 reports them: the lookup
// ignores case, the answer carries the stored name.
struct LocalAccount {
  const wchar_t* name;
  const char* sid;
};
constexpr LocalAccount kAccounts[] = {{L"alice", kAliceSid}, {L"bob", "S-1-5-21-100-200-300-1002"}};

// Every buffer handed out until NetApiBufferFree takes it back.
struct Reply {
  USER_INFO_23 info{};
  std::wstring name;
  std::vector<BYTE> sid;
};
std::mutex outstandingMu;
std::map<void*, std::unique_ptr<Reply>> outstanding;

size_t Outstanding() {
  std::lock_guard l(outstandingMu);
  return outstanding.size();
}

AccountApi FakeAccounts() {
  AccountApi api = user::platform::SystemAccountApi();
  api.NetUserGetInfo = [](LPCWSTR server, LPCWSTR name, DWORD level, LPBYTE* buf) -> NET_API_STATUS {
    *buf = nullptr;
    if (server != nullptr || level != 23) return ERROR_INVALID_LEVEL;
    for (const auto& a : kAccounts) {
      if (::_wcsicmp(a.name, name) != 0) continue;
      auto r = std::make_unique<Reply>();
      r->name = a.name;
      PSID sid = nullptr;
      if (!::ConvertStringSidToSidW(core::Widen(a.sid).c_str(), &sid)) return ERROR_INVALID_SID;
      r->sid.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
      ::LocalFree(sid);
      r->info.usri23_name = r->name.data();
      r->info.usri23_flags = UF_NORMAL_ACCOUNT;
      r->info.usri23_user_sid = r->sid.data();
      *buf = reinterpret_cast<LPBYTE>(&r->info);
      std::lock_guard l(outstandingMu);
      outstanding.emplace(*buf, std::move(r));
      return NERR_Success;
    }
    return NERR_UserNotFound;
  };
  api.NetApiBufferFree = [](LPVOID p) -> NET_API_STATUS {
    std::lock_guard l(outstandingMu);
    return outstanding.erase(p) == 1 ? NERR_Success : ERROR_INVALID_PARAMETER;
  };
  return api;
}

std::string uniquePipe() {
  static std::atomic<int> n{0};
  return R"(\\.\pipe\plenx-signin-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
}

class SignInOverPipe : public testsupport::DataFolderTest {
 protected:
  void SetUp() override {
    CaptureLog();
    // The server here is this test's own account, not LocalSystem.
    auto own = pipe::OwnAccountSid();
    ASSERT_TRUE(own) << own.error().Message();
    pipe::ExpectServerAccountForTest(*own);
    user::platform::Api() = FakeAccounts();
    Throttle().ResetForTest();
    ASSERT_TRUE(db::RandomDb().InitWithPath((data_ / "random.db").string()));
    // Wine has no file encryption, so a new verifier store cannot be shared
    // with the service account through its certificate: the store is one an
    // earlier run left (an empty file), where that failure is only logged.
    const std::string verifier = (data_ / "verifier.db").string();
    testsupport::Put(verifier, "");
    ASSERT_TRUE(db::VerifierDb().InitWithPath(key_, verifier));
    utils::GlobalWatcher().Set(utils::VerifierDbReady);
    AddUser("u-1", "alice");
    AddUser("u-2", "bob");

    core::Bytes master(32, 0x11);
    auto sealed = crypto::Encrypt(deviceKey_, master);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::RandomDb().PutRandomKeyByMaster(*sealed, false));
    ASSERT_TRUE(crypto::MasterProtector().Set(master));

    router_.AddRoute("get_random_key", {true, std::make_shared<handler::GetRandomKeyHandler>()});
    auto s = Server::NewServer(name_, router_);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    accept_ = std::jthread([srv = server_.get()] {
      while (srv->Handle()) {
      }
    });
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
    accept_ = {};
    pipe::SetPeerOfForTest(nullptr);
    pipe::ExpectServerAccountForTest("");
    user::platform::Api() = user::platform::SystemAccountApi();
    EXPECT_EQ(Outstanding(), 0u);
  }

  void AddUser(const std::string& id, const std::string& name) {
    user::context::UserCtx u;
    u.UserID = id;
    u.Username = name;
    u.HashType = "sha256";
    u.SrpSalt = srp::NewSaltHex();
    u.SrpVerifier = srp::PasswordVerifier(u.SrpSalt, id, kPassword);
    u.UserStatus = "Active";
    ASSERT_TRUE(db::VerifierDb().Insert(std::vector{u}));
    db::RandomDbUserCtx r;
    r.UserID = id;
    r.Username = name;
    ASSERT_TRUE(db::RandomDb().InsertUser(std::vector{r}));
  }
  void PeerIs(std::string sid, bool system) {
    pipe::SetPeerOfForTest([sid, system](HANDLE) -> core::Result<pipe::Peer> { return pipe::Peer{sid, system}; });
  }
  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(name_, 10s);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  static Answer Ok(core::Result<Answer> a) {
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : Answer{};
  }

  const core::Bytes deviceKey_ = core::Bytes(32, 0x22);
  crypto::Protector key_;
  std::string name_ = uniquePipe();
  Router router_ = NewRouter();
  std::unique_ptr<Server> server_;
  std::jthread accept_;
};

// The sign-in component runs as LocalSystem: it signs any local account in
// and then asks for the device key on the encrypted channel.
TEST_F(SignInOverPipe, TheSystemSignsAUserInAndGetsTheDeviceKey) {
  PeerIs("S-1-5-18", true);
  auto c = Connect();
  ASSERT_TRUE(c);
  Answer wrong = Ok(c->Auth("alice", "wrong"));
  EXPECT_FALSE(wrong.success);
  EXPECT_EQ(wrong.code, 3);
  EXPECT_EQ(wrong.reason, "challenge failed");
  EXPECT_FALSE(c->SignedIn());
  // Not signed in yet: the key is not given out.
  EXPECT_EQ(Ok(c->Call("get_random_key", core::json::Json{{"username", "alice"}})).code, 4);

  Answer a = Ok(c->Auth("alice", kPassword));
  EXPECT_TRUE(a.success) << a.json.dump();
  ASSERT_TRUE(c->SignedIn());
  Answer key = Ok(c->Call("get_random_key", core::json::Json{{"username", "alice"}}));
  ASSERT_TRUE(key.success) << key.json.dump();
  EXPECT_EQ(key.json["data"]["key"], core::Base64Encode(deviceKey_));

  (void)server_->Close();
  const std::string log = LogText();
  EXPECT_NE(log.find("fallback to get db user data"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(core::Base64Encode(deviceKey_)), std::string::npos);
}

// A process of an ordinary user (a screen locker) checks its own password
// only: the account's SID must be the caller's, the name exact.
TEST_F(SignInOverPipe, AnOrdinaryCallerSignsInOnlyAsItself) {
  PeerIs(kAliceSid, false);
  auto c = Connect();
  ASSERT_TRUE(c);
  const struct {
    const char* user;
    int code;
  } rows[] = {{"bob", 5}, {"ALICE", 5}, {"carol", 5}, {"zezazezuvodezo", 5}, {"alice", 0}};
  for (const auto& r : rows) {
    Answer a = Ok(c->Auth(r.user, kPassword));
    EXPECT_EQ(a.code, r.code) << r.user << ": " << a.json.dump();
  }
  ASSERT_TRUE(c->SignedIn());
  Answer key = Ok(c->Call("get_random_key", core::json::Json{{"username", "alice"}}));
  EXPECT_FALSE(key.success);
  EXPECT_EQ(key.reason, "action requires root");
  (void)server_->Close();
  EXPECT_NE(LogText().find(std::string("caller uid ") + kAliceSid + " may not sign in bob"), std::string::npos);
}

TEST(PipePath, DefaultsToTheClientsPipe) {
  testsupport::ScopedEnv unset("PLENX_PIPE_PATH", std::nullopt);
  EXPECT_EQ(PipePath(), client::DefaultSocketPath());
  EXPECT_EQ(PipePath(), R"(\\.\pipe\mervane-service)");
}

}  // namespace
}  // namespace ipc
