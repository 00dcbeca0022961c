// Linked into the Windows programs the Wine run starts (the agent and
// plenx-provision): before main, it puts stand-ins where Wine has no real
// facility, each configured from the environment:
//   PLENX_STANDIN_PROGRAMDATA  the machine-wide data folder (Wine overrides
//                              the variable with its own)
//   PLENX_STANDIN_ACCOUNTS     a JSON file of accounts, groups and sessions,
//                              read at start and rewritten after every call
//   PLENX_STANDIN_LOG          each share with the service account, a line
// and the system disk is the first one Wine's WMI lists.
// A service gets no environment from the test that installs it: a file
// plenx-standins.env beside the program (NAME=VALUE lines) supplies what
// the environment leaves unset.
#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/win32.h"
#include "db/share.h"
#include "device_uuid/device_uuid.h"
#include "system/system.h"
#include "user/platform/testing/fake_account_api_windows.h"
#include "utils/utils.h"

namespace {

using core::json::Json;
using user::platform::fakes::FakeAccounts;
using user::platform::fakes::FakeUser;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void appendLine(const std::string& path, const std::string& line) {
  (void)utils::WriteFile(path, line + "\n", utils::kOpenWriteOnly | utils::kOpenCreate | utils::kOpenAppend);
}

FakeAccounts* loadAccounts(const std::string& path) {
  auto j = core::json::Parse(utils::ReadFileToBytes(path).value_or(""));
  if (!j || !j->is_object()) {
    std::fprintf(stderr, "stand-in accounts: %s is no JSON object\n", path.c_str());
    std::exit(3);
  }
  auto* f = new FakeAccounts;  // lives as long as the process
  f->computer = j->value("computer", f->computer);
  for (const Json& u : j->value("users", Json::array())) {
    FakeUser fu;
    fu.name = u.at("name").get<std::string>();
    fu.flags = u.value("flags", static_cast<DWORD>(UF_NORMAL_ACCOUNT));
    fu.fullName = u.value("fullName", "");
    fu.groups = u.value("groups", std::vector<std::string>{});
    fu.sid = u.value("sid", fu.sid);
    f->users.push_back(std::move(fu));
  }
  for (const Json& s : j->value("sessions", Json::array()))
    f->sessions.push_back({s.at(0).get<DWORD>(), s.at(1).get<std::string>(), ""});
  f->afterCall = [path](const FakeAccounts& a) {
    Json users = Json::array();
    for (const FakeUser& u : a.users)
      users.push_back({{"name", u.name}, {"flags", u.flags}, {"fullName", u.fullName}, {"groups", u.groups},
                       {"sid", u.sid}});
    Json sessions = Json::array();
    for (const auto& session : a.sessions) sessions.push_back(Json::array({session.id, session.user}));
    // A whole rewrite: the driver never reads half a file.
    (void)utils::WriteFile(path, core::json::Dump(Json{{"computer", a.computer}, {"users", users}, {"sessions", sessions},
                                            {"calls", a.calls}}));
  };
  return f;
}

// Wine's first disk, as its WMI names it (with the device path escaped
// twice, which no disk extent would match).
core::Result<std::string> firstDiskSerial() {
  auto rows = sys::WmiQuery("Win32_DiskDrive", {"DeviceID", "SerialNumber"});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(core::Errorf("WMI lists no disk"));
  return sys::WmiString(rows->front(), "SerialNumber");
}

core::Status recordCert(const std::string& path, const std::string& user) {
  appendLine(env("PLENX_STANDIN_LOG"), "cert " + user + " " + path);
  return core::Ok();
}

core::Status recordAcl(const std::string& name, bool replace, bool inherit,
                       const std::vector<crypto::ExplicitAccess>& entries) {
  std::string line = "acl " + name + (replace ? " replace" : "") + (inherit ? " inherit" : "");
  for (const auto& e : entries)
    line += fmt::format(" {}:{:#x}:{}", e.TrusteeName, e.AccessPermissions, e.Inheritance);
  appendLine(env("PLENX_STANDIN_LOG"), line);
  return core::Ok();
}

void loadSettingsFile() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring file(buf, n);
  file = file.substr(0, file.find_last_of(L"\\/") + 1) + L"plenx-standins.env";
  auto text = utils::ReadFileToBytes(core::Narrow(file));
  if (!text) return;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    if (env(name.c_str()).empty()) _putenv_s(name.c_str(), line.substr(eq + 1).c_str());
  }
}

[[maybe_unused]] const bool installed = [] {
  loadSettingsFile();
  if (const std::string pd = env("PLENX_STANDIN_PROGRAMDATA"); !pd.empty()) _putenv_s("PROGRAMDATA", pd.c_str());
  if (const std::string accounts = env("PLENX_STANDIN_ACCOUNTS"); !accounts.empty())
    user::platform::fakes::UseFakeAccounts(loadAccounts(accounts));
  device_uuid::SystemDiskSerialSource() = firstDiskSerial;
  if (!env("PLENX_STANDIN_LOG").empty()) {
    db::fileops::Share().AddCert = recordCert;
    db::fileops::Share().ApplyACL = recordAcl;
  }
  return true;
}();

}  // namespace
