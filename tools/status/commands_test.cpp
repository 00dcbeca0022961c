/*
 * Checks the status tool's logic in process, without a running agent: argument parsing, the join
 * checks, the advice texts, the user report, the reading of the data folder and the diagnosis.
 * Most tests walk a table of cases and attach the case's input or name to each failure. Inputs are
 * built by hand, and the files that are needed are written to temporary folders. Expected texts
 * are mostly fragments, so wording around them can change without breaking a test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "commands.h"
#include "test_support/test_support.h"

namespace plenxctl {
namespace {

// The defaults describe a rejected command line, which is what parse() returns when CLI11 throws.
struct Parsed {
  bool ok = false;
  std::string chosen;  // "join", "leave" or ""
  JoinOptions join;
  bool json = false;
};

// Builds a new app and a new Commands for each call, so no option value carries over from one case
// to the next. Nothing is run: only the parsed values are returned.
Parsed parse(std::vector<std::string> args) {
  CLI::App app{"t"};
  Parsed p;
  app.add_flag("--json", p.json);
  Commands cmds;
  AddCommands(app, cmds);
  // CLI11 skips the first entry as the program name. The other pointers refer to strings in
  // `args`, which is a by-value parameter and so lives through the parse.
  std::vector<const char*> argv{"plenx-status"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError&) {
    // `chosen` is still empty here, which is why each rejected case in the table expects "" even
    // when it names join or leave.
    return p;
  }
  p.ok = true;
  p.chosen = cmds.join->parsed() ? "join" : cmds.leave->parsed() ? "leave" : "";
  // Copied out because `cmds`, which CLI11 wrote into, ends with this function.
  p.join = cmds.joinOpts;
  return p;
}

TEST(PlenxctlArgs, SubcommandsAndOptions) {
  // Rejected rows cover a missing required option, a wait outside 0 to 3600, an option that
  // belongs to another subcommand, and a misspelt subcommand. No subcommand at all is valid, since
  // the tool then shows the status.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string chosen;
  } cases[] = {
      {{}, true, ""},
      {{"--json"}, true, ""},
      {{"join", "--tenant", "t1", "--domain", "cloud.example:8443"}, true, "join"},
      {{"join", "--domain", "cloud.example"}, false, ""},   // no tenant
      {{"join", "--tenant", "t1"}, false, ""},              // no cloud address
      {{"join", "--tenant", "t1", "--domain", "h", "--wait", "-1"}, false, ""},
      {{"join", "--tenant", "t1", "--domain", "h", "--wait", "99999"}, false, ""},
      {{"leave"}, true, "leave"},
      {{"leave", "--tenant", "t1"}, false, ""},
      {{"jion"}, false, ""},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.ok, c.ok) << label;
    EXPECT_EQ(p.chosen, c.chosen) << label;
  }
}

TEST(PlenxctlArgs, JoinValuesArriveWhole) {
  // The values are ones a parser could damage: a tenant with a space, and an IPv6 address whose
  // brackets and colons must survive. A wait of 0 is the lower end of the range and must not be
  // taken for an absent option.
  const auto p = parse({"join", "--tenant", "t 1", "--domain", "[::1]:8443", "--ca-file", "/etc/ca.pem",
                        "--wait", "0", "--force"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.join.tenant, "t 1");
  EXPECT_EQ(p.join.domain, "[::1]:8443");
  EXPECT_EQ(p.join.caFile, "/etc/ca.pem");
  EXPECT_EQ(p.join.waitSeconds, 0);
  EXPECT_TRUE(p.join.force);
  // A second parse without --wait shows that the default comes through.
  EXPECT_EQ(parse({"join", "--tenant", "t", "--domain", "h"}).join.waitSeconds, 90);
}

TEST(PlenxctlArgs, JoinChecksBeforeTouchingTheMachine) {
  testsupport::TempDir dir;
  const std::string ca = dir.File("ca.pem");
  // A lone header line is enough, because the check only opens the file. The missing.pem case
  // below uses a path in the same folder that is never created, so it passes the absolute-path
  // test and fails on reading.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  struct Case {
    JoinOptions o;
    std::string error;  // part of the message; empty: accepted
  } cases[] = {
      {{.tenant = "t1", .domain = "cloud.example:443"}, ""},
      {{.tenant = "t1", .domain = "cloud.example", .caFile = ca}, ""},
      {{.tenant = "", .domain = "cloud.example"}, "tenant is empty"},
      {{.tenant = "t\n1", .domain = "cloud.example"}, "control character"},
      {{.tenant = "t1", .domain = "cloud.example:0"}, "HOST[:PORT]"},
      {{.tenant = "t1", .domain = "cloud example"}, "HOST[:PORT]"},
      {{.tenant = "t1", .domain = "h", .caFile = "ca.pem"}, "not an absolute path"},
      {{.tenant = "t1", .domain = "h", .caFile = dir.File("missing.pem")}, "cannot be read"},
  };
  // An empty `error` marks a case that must be accepted; otherwise the text must occur in the
  // message.
  for (const auto& c : cases) {
    const auto st = CheckJoinOptions(c.o);
    const std::string label = c.o.tenant + " " + c.o.domain + " " + c.o.caFile;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << label << ": " << st.error().Message();
    } else {
      // Must be ASSERT: the next line reads the error, which exists only when the check failed.
      ASSERT_FALSE(st) << label;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << label << ": " << st.error().Message();
    }
  }
}

// Covers each of the four texts by a fragment found in it. "removed" stands for the terminal
// states, and both "" and "init" must give the text that names the registration record.
TEST(PlenxctlNextStep, NamesWhatTheAdministratorDoes) {
  struct Case {
    std::string status;
    std::string says;
  } cases[] = {
      {"approved", "can sign in now"},
      {"updated", "can sign in now"},
      {"staged", "approves it"},
      {"removed", "--force"},
      {"", "/data/registration.json"},
      {"init", "/data/registration.json"},
  };
  for (const auto& c : cases) {
    const auto text = NextStep(c.status, "/data/registration.json");
    EXPECT_NE(text.find(c.says), std::string::npos) << c.status << ": " << text;
  }
}

}  // namespace
}  // namespace plenxctl

namespace plenxctl {
namespace {

TEST(PlenxctlUser, FormatsTheAgentsAnswer) {
  using core::json::Json;
  // The first case has a full record with a last sign-in of 0, which must read "never". The second
  // leaves out the privilege and the confirmation time, so they fall back to "none" and "never",
  // and has no local account. In the third, no record is found.
  struct Case {
    Json data;
    std::vector<std::string> lines;
  } cases[] = {
      {Json{{"name", "alice"}, {"found", true}, {"user_id", "u1"}, {"username", "alice"}, {"status", "Active"},
            {"privilege", "administrator"}, {"local_account", true}, {"confirmed_at", 1767225600},
            {"last_login", 0}, {"may_sign_in", true}, {"why", "the cloud is connected"}},
       {"User:            alice\n", "Status:          Active\n", "Privilege:       administrator\n",
        "Local account:   alice\n", "Confirmed:       2026-01-01 00:00:00 UTC", "Last sign-in:    never\n",
        "May sign in:     yes, the cloud is connected\n"}},
      {Json{{"name", "Bob"}, {"found", true}, {"username", "bob"}, {"status", "Disabled"}, {"local_account", false},
            {"may_sign_in", false}, {"why", "the directory's status for this user is 'Disabled'"}},
       {"Local account:   none (bob does not exist)\n", "Privilege:       none\n", "Confirmed:       never",
        "May sign in:     no, the directory's status for this user is 'Disabled'\n"}},
      // An answer that carried a secret by mistake does not show it.
      {Json{{"name", "carol"}, {"found", false}, {"may_sign_in", false}, {"why", "no stored record"},
            {"srp_verifier", "00ff"}},
       {"Stored record:   none\n", "May sign in:     no, no stored record\n"}},
  };
  for (const auto& c : cases) {
    const auto text = FormatUser(c.data);
    // The label's padding is part of each expected line, so a change of the column width fails
    // here.
    for (const auto& l : c.lines) EXPECT_NE(text.find(l), std::string::npos) << l << " in\n" << text;
    // Runs for every case, though only the last one carries such a field; it guards against a
    // report that prints unknown keys.
    EXPECT_EQ(text.find("verifier"), std::string::npos);
  }
}

}  // namespace
}  // namespace plenxctl

#include "setup.h"

namespace plenxctl {
namespace {

// An absent file gives an empty string, and line ends of either kind are stripped from the values.
// The account count tells two cases apart: -1 when managed_accounts does not exist, 0 when it
// exists but is empty.
TEST(PlenxctlSetup, ReadsTheDataFoldersValues) {
  struct Case {
    std::map<std::string, std::string> files;
    plenxctl::Setup want;
  } cases[] = {
      {{}, {"", "", "", -1}},
      {{{"tenant", "t1\n"}, {"domain", "cloud.example:8443"}, {"cafile", "/etc/ca.pem\r\n"}, {"managed_accounts", ""}},
       {"t1", "cloud.example:8443", "/etc/ca.pem", 0}},
      {{{"managed_accounts", "alice\nbob\n"}}, {"", "", "", 2}},
      {{{"managed_accounts", "alice\n\nbob"}}, {"", "", "", 2}},  // a blank line names nobody
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that files from an earlier row cannot make a setting look
    // present.
    testsupport::TempDir dir;
    // The temporary stream closes at the end of the statement, so the content is on file before
    // ReadSetup opens it.
    for (const auto& [name, text] : c.files) std::ofstream(dir.File(name)) << text;
    const auto s = ReadSetup(dir.Path().string());
    EXPECT_EQ(s.tenant, c.want.tenant);
    EXPECT_EQ(s.domain, c.want.domain);
    EXPECT_EQ(s.caFile, c.want.caFile);
    EXPECT_EQ(s.managedAccounts, c.want.managedAccounts) << c.files.size();
  }
}

}  // namespace
}  // namespace plenxctl

#include "diagnose.h"

namespace plenxctl {
namespace {

// Each cause an administrator meets first has a state of its own and a hint
// that names what to change.
TEST(PlenxctlDiagnose, NamesTheCauseAndTheFix) {
  // Facts of a provisioned device whose agent runs; cases vary only the agent's record. The domain
  // set here is the one that the advice is expected to quote.
  const auto running = [](utils::AgentStatusRecord rec) {
    return Facts{.folder = "/data", .domain = "cloud.example:8443", .provisioned = true, .running = true, .rec = rec};
  };
  // The status defaults to "approved", so the error text alone has to lead to the diagnosis. The
  // HTTP 401 case passes "init" instead, and the 403 case keeps the default; both must end in
  // cloud_refused.
  const auto withError = [&](const char* e, const char* ds = "approved") {
    return running({.device_status = ds, .last_error = e});
  };
  // The agent is not running here, so the cause must come from the start failure it recorded. The
  // advice joins the two fields as file, colon, reason: "/data/device_signature: not JSON".
  Facts brokenStart{.folder = "/data", .provisioned = true, .running = false,
                    .rec = {.start_failure = "not JSON", .start_failure_file = "/data/device_signature"}};
  // The errors are sample messages as the agent would record them, and the state has to be derived
  // from their text. Two rows share certificate_untrusted but need different advice: one about a
  // certificate that is not trusted, the other about a CA file that cannot be loaded.
  struct Case {
    const char* name;
    Facts facts;
    std::string state;
    std::vector<std::string> hints;
  } cases[] = {
      {"untrusted CA", withError("tls handshake: certificate verify failed (SSL routines)"), "certificate_untrusted",
       {"cloud.example:8443's certificate is not trusted", "/data/cafile", "--ca-file", "systemctl restart"}},
      {"unusable CA file", withError("tls: load CA file '/etc/ca.pem': No such file or directory"),
       "certificate_untrusted", {"cafile setting cannot be used", "/etc/ca.pem", "/data/cafile"}},
      {"cloud refuses the device", withError("websocket: bad handshake (HTTP 401)", "init"), "cloud_refused",
       {"refuses this device (websocket: bad handshake (HTTP 401))", "/data/registration.json"}},
      {"cloud forbids the device", withError("websocket: bad handshake (HTTP 403)"), "cloud_refused",
       {"registers the record"}},
      {"cloud removed the device", running({.device_status = "removed"}), "idle",
       {"device status 'removed'", "plenx-status join"}},
      {"duplicated identity", running({.device_status = "device_uuid_duplicated"}), "idle", {"'device_uuid_duplicated'"}},
      {"connection refused", withError("dial tcp 127.0.0.1:1: Connection refused"), "cloud_unreachable",
       {"does not answer (dial tcp 127.0.0.1:1: Connection refused)", "/data/domain"}},
      {"no such host", withError("dial tcp: lookup cloud.example: Host not found (authoritative)"),
       "cloud_unreachable", {"the network"}},
      {"no answer in time", withError("dial: handshake timed out after 30000 ms"), "cloud_unreachable",
       {"does not answer"}},
      {"proxy in the way", withError("proxy CONNECT: 407 Proxy Authentication Required"), "cloud_unreachable",
       {"https_proxy"}},
      {"session ended", withError("the cloud session ended"), "cloud_unreachable",
       {"no cloud session (the cloud session ended)"}},
      {"no error yet", running({.device_status = "init"}), "connecting", {"connecting to the cloud at cloud.example"}},
      // Memory that cannot be locked comes before any session error: the
      // session waits for the key it cannot hold.
      {"memory locking not permitted",
       running({.device_status = "approved",
                .last_error = "dial tcp 127.0.0.1:1: Connection refused",
                .memory_locking = "memory locking is not permitted: --capability=CAP_IPC_LOCK"}),
       "memory_locking_refused", {"CAP_IPC_LOCK"}},
      {"broken start-up file", brokenStart, "start_failed", {"/data/device_signature: not JSON", "fix or restore"}},
      {"connected", running({.device_status = "approved", .connected = true}), "connected", {}},
  };
  for (const auto& c : cases) {
    const Diagnosis d = Diagnose(c.facts);
    EXPECT_EQ(d.state, c.state) << c.name << ": " << d.advice;
    // Each hint must occur somewhere in the advice; their order is not checked.
    for (const auto& h : c.hints) EXPECT_NE(d.advice.find(h), std::string::npos) << c.name << ": " << d.advice;
    // Ties silence to health: a case without hints, here only "connected", must give no advice at
    // all, and each other state must give some.
    EXPECT_EQ(d.advice.empty(), c.hints.empty()) << c.name;
  }
}

}  // namespace
}  // namespace plenxctl
