// The Windows agent under Wine, end to end: provisioned by the Windows
// plenx-provision, connected over TLS to the cloud simulator running on
// Linux, its directory users mapped onto the stand-in accounts, and a user
// signed in over the named pipe by the Windows plenx-signin.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "agent_harness.h"
#include "core/base64.h"

namespace testsupport {
namespace {

using Json = core::json::Json;

constexpr char kWine[] = "/usr/lib/wine/wine64";
constexpr char kPassword[] = "correct horse";
constexpr unsigned kDisabled = 0x2;  // UF_ACCOUNTDISABLE

std::string program(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A Linux path as the Windows programs name it (Wine maps Z: to /).
std::string Win(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The harness's device and simulator; the programs run under Wine with
// the stand-ins' settings in place of the Linux fixture's.
class WineAgentTest : public AgentHarness {
 protected:
  void SetUp() override {
    for (const char* v : {"PLENX_WINE_AGENT", "PLENX_WINE_PROVISION", "PLENX_WINE_SIGNIN", "PLENX_WINE_SIM"})
      ASSERT_FALSE(program(v).empty()) << v << " names no program";
    simBin_ = program("PLENX_WINE_SIM");
  }

  Json Accounts() const { return core::json::Parse(Slurp(tmp_ / "accounts.json")).value_or(Json::object()); }
  Json Account(const std::string& name) const {
    for (const Json& u : Accounts().value("users", Json::array()))
      if (u.value("name", "") == name) return u;
    return Json::object();
  }
  bool Called(const std::string& prefix) const {
    for (const Json& c : Accounts().value("calls", Json::array()))
      if (c.get<std::string>().starts_with(prefix)) return true;
    return false;
  }
  std::string Pipe() const { return "\\\\.\\pipe\\plenx-wine-" + std::to_string(::getpid()); }

  std::map<std::string, std::string> WineEnv() const {
    return {{"WINEDEBUG", "-all"},
            {"PLENX_STANDIN_PROGRAMDATA", Win(tmp_ / "pd")},
            {"PLENX_STANDIN_ACCOUNTS", Win(tmp_ / "accounts.json")},
            {"PLENX_STANDIN_LOG", Win(tmp_ / "standin.log")},
            {"PLENX_PIPE_PATH", Pipe()},
            {"SSL_CERT_FILE", Win(tmp_ / "ca.pem")},
            {"PLENX_TICK_MS", "100"},
            {"PLENX_INIT_WAIT_MS", "1500"},
            {"PLENX_BACKOFF_UNIT_MS", "100"},
            {"PLENX_PERIOD_UNIT_MS", "100"},
            {"PLENX_DIAL_TIMEOUT_MS", "5000"}};
  }
  int Wine(const std::string& exe, std::vector<std::string> args, std::string* out,
           const std::optional<std::string>& input = std::nullopt) {
    args.insert(args.begin(), {kWine, exe});
    return RunCommand(args, out, WineEnv(), input);
  }
  std::string Post(const std::string& path, const std::string& body) { return Http(control_, "POST", path, body); }
};

TEST_F(WineAgentTest, ProvisionedAgentIsApprovedSyncsAccountsAndSignsInOverThePipe) {
  // Two local accounts; alice is signed in on session 1.
  Put(tmp_ / "accounts.json", core::json::Dump(Json{
                                  {"computer", "WINEHOST"},
                                  {"users", {{{"name", "alice"}, {"groups", {"Users"}}},
                                             {{"name", "Administrator"}, {"groups", {"Administrators"}}}}},
                                  {"sessions", {{1, "alice"}}}}));
  Put(tmp_ / "master.key", kMasterKey);
  std::string out;
  ASSERT_EQ(Wine(program("PLENX_WINE_PROVISION"),
                 {"--tenant", "tenant-1", "--domain", "localhost:1", "--status", "staged", "--report-status-period",
                  "5", "--registration", Win(tmp_ / "reg.json"), "--force", "--seed-random-key",
                  Win(tmp_ / "master.key")},
                 &out),
            0)
      << out;
  EXPECT_EQ(Status(), "staged");
  StartSimulator("staged");
  Post("/users", core::json::Dump(Json{{"id", "u-alice"}, {"username", "alice"}, {"password", kPassword},
                                       {"userStatus", "Active"}, {"privilege", "administrator"},
                                       {"displayName", "Alice Directory"}}));

  agent_ = std::make_unique<Process>(kWine, std::vector<std::string>{program("PLENX_WINE_AGENT")}, WineEnv(),
                                     tmp_ / "agent.out");
  ASSERT_TRUE(Eventually([&] { return Http(control_, "GET", "/connections").find(uuid_) != std::string::npos; }, 60s))
      << ServiceLog() << Slurp(tmp_ / "agent.out");

  // The device reports itself as a Windows one.
  // The first report waits on WMI, slow under Wine on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return !Received("systemInfo").empty(); }, 60s)) << ServiceLog();
  EXPECT_EQ(Received("systemInfo")[0]["data"]["platform"], "Windows") << core::json::Dump(Received("systemInfo"));

  // The cloud approves the staged device.
  Post("/device-status", R"({"status":"approved","push":true})");
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); },
                         30s))
      << ServiceLog();

  // The set-up asks for the local account by name: alice takes the
  // directory's full name and becomes an administrator.
  ASSERT_TRUE(Eventually([&] { return Account("alice").value("fullName", "") == "Alice Directory"; }, 30s))
      << core::json::Dump(Accounts()) << ServiceLog();
  ASSERT_TRUE(Eventually(
      [&] {
        auto groups = Account("alice").value("groups", std::vector<std::string>{});
        return std::find(groups.begin(), groups.end(), "Administrators") != groups.end();
      },
      10s))
      << core::json::Dump(Accounts());
  // The verifier store's folder was shared with the service account.
  const std::string shared = Slurp(tmp_ / "standin.log");
  EXPECT_NE(shared.find("cert zezazezuvodezo " + Win(Data() + "/data")), std::string::npos) << shared;

  // Over the named pipe with the Windows client: a wrong password is
  // refused (3), the right one signs alice in and reads the random key.
  EXPECT_EQ(Wine(program("PLENX_WINE_SIGNIN"), {"--socket", Pipe(), "--timeout", "30", "auth", "alice",
                                              "--password-stdin"},
                 &out, std::string("not it\n")),
            3)
      << out << ServiceLog();
  ASSERT_EQ(Wine(program("PLENX_WINE_SIGNIN"), {"--socket", Pipe(), "--timeout", "30", "auth", "alice",
                                              "--password-stdin", R"(get_random_key={"username":"alice"})"},
                 &out, std::string(kPassword) + "\n"),
            0)
      << out << ServiceLog();
  // The second answer line carries the device's random key.
  std::string key;
  {
    std::istringstream lines(out);
    std::string line;
    for (int n = 0; std::getline(lines, line);)
      if (auto j = core::json::Parse(line); j && j->is_object() && ++n == 2 && (*j)["data"].is_object())
        key = (*j)["data"].value("key", "");
  }
  EXPECT_EQ(core::Base64Decode(key).value_or(core::Bytes{}).size(), 32u) << out;
  EXPECT_FALSE(LogHas(key));

  // Disabled in the directory: the account is disabled and its session
  // signed out.
  Post("/users/change", R"({"id":"u-alice","userStatus":"Disabled"})");
  ASSERT_TRUE(Eventually([&] { return Post("/user-changed", R"({"id":"u-alice"})").find("\"sent\":1") != std::string::npos; }, 5s));
  ASSERT_TRUE(Eventually([&] { return (Account("alice").value("flags", 0u) & kDisabled) != 0; }, 20s))
      << core::json::Dump(Accounts()) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return Called("WTSLogoffSession(1"); }, 10s)) << core::json::Dump(Accounts());
  EXPECT_FALSE(LogHas(kPassword));
}

}  // namespace
}  // namespace testsupport
