/*
 * Writes PAM stacks into a temporary service folder, runs the drive program on them in a child
 * process and turns what it prints into a PamRun. A test first stores a stack with Service, often
 * using a line from ProfileLine, then calls Run, or Authenticate as its short form. The service
 * folder and the accounts root are the only state the runs share, handed to the child through
 * environment variables. Password, output and suppression files belong to a single run.
 */
#include "pam_harness.h"

#include <sstream>
#include <stdexcept>

namespace testsupport {

// getline strips the line end, so each match gets it back; the result is empty when nothing
// matches.
std::string PamRun::SyslogLines() const {
  std::istringstream in(output);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("SYSLOG(") != std::string::npos) out += line + "\n";
  }
  return out;
}

namespace {

// nss_wrapper sits beside pam_wrapper (both from the same Debian source).
std::string NssWrapper() { return (fs::path(PLENX_PAM_WRAPPER).parent_path() / "libnss_wrapper.so").string(); }

}  // namespace

// A given accounts root is used as it stands; the fixture is written only when none is named.
PamStacks::PamStacks(std::string folder, std::string accountsRoot)
    : folder_(std::move(folder)), accounts_(std::move(accountsRoot)) {
  fs::create_directories(folder_);
  if (accounts_.empty()) {
    // The fixture lies beside the service folder, not in it: "pam.d" gives "pam.d.accounts".
    accounts_ = folder_ + ".accounts";
    // Id 1500 lies between UID_MIN and UID_MAX, so the range alone cannot tell that account from
    // alice, dora and sam.
    PutAccountFiles(accounts_, {.passwd = "root:x:0:0:root:/root:/bin/bash\n"
                                          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                          "zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin\n"
                                          "alice:x:1001:1001::/home/alice:/bin/bash\n"
                                          "dora:x:1002:1002::/home/dora:/bin/bash\n"
                                          "sam:x:1003:1003::/home/sam:/bin/bash\n",
                                .group = "root:x:0:\nalice:x:1001:\ndora:x:1002:\nsam:x:1003:\n",
                                .loginDefs = "UID_MIN 1000\nUID_MAX 60000\n"});
  }
}

// The order of the lines matters: a control such as success=2 skips that many of the lines after
// it.
void PamStacks::Service(const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  Put(fs::path(folder_) / name, text, 0644);
}

PamRun PamStacks::Authenticate(const std::string& service, const std::string& user, const std::string& password,
                               const std::map<std::string, std::string>& env, bool silent) const {
  return Run(service, user, password, {.env = env, .silent = silent});
}

// A refused sign-in is still exit code 0 of the drive, with the PAM code in its JSON line. Other
// exit codes mean that the run itself did not get that far, for example 1 when pam_start failed.
PamRun PamStacks::Run(const std::string& service, const std::string& user, const std::string& password,
                      const PamRunOptions& o) const {
  const std::map<std::string, std::string>& env = o.env;
  const bool silent = o.silent;
  TempDir tmp;
  std::vector<std::string> args{service, user};
  if (!password.empty()) {
    // The drive reads one line only, so a password holding a line break would be cut there.
    Put(tmp / "password", password + "\n");
    args.insert(args.end(), {"--password-file", tmp.File("password")});
  }
  if (silent) args.push_back("--silent");
  if (o.account) args.push_back("--account");
  if (o.uid >= 0) {
    // The drive starts again as that user and reads the password file then.
    args.insert(args.end(), {"--uid", std::to_string(o.uid)});
    // Without an option this call replaces the folder's mode (0707), while the next one only adds
    // a read bit to the file.
    fs::permissions(tmp.Path(), fs::perms::owner_all | fs::perms::others_all);
    if (!password.empty()) fs::permissions(tmp / "password", fs::perms::others_read, fs::perm_options::add);
  }
  // The settings below are assigned after the copy, so they win over entries of the same name in
  // the caller's env.
  std::map<std::string, std::string> full = env;
  full["LD_PRELOAD"] = std::string(PLENX_PAM_WRAPPER) + ":" + NssWrapper();
  full["NSS_WRAPPER_PASSWD"] = accounts_ + "/etc/passwd";
  full["NSS_WRAPPER_GROUP"] = accounts_ + "/etc/group";
  full["PLENX_ACCOUNTS_ROOT"] = accounts_;
  full["PAM_WRAPPER"] = "1";
  full["PAM_WRAPPER_SERVICE_DIR"] = folder_;
  // Debug level shows the modules' pam_syslog lines, not pam_wrapper's trace.
  full["PAM_WRAPPER_DEBUGLEVEL"] = "2";
  // Sanitizer builds: the wrapper is preloaded ahead of the runtime.
  full["PAM_WRAPPER_DISABLE_DEEPBIND"] = "1";
  // The name this machine's pam_wrapper (1.1.4) actually reads.
  full["UID_WRAPPER_DISABLE_DEEPBIND"] = "1";
  full["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";
  full["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  // nss_wrapper unlocks its own mutexes in a way the thread sanitizer
  // reports inside that library (and in its destructor at exit); what our
  // code does is still checked.
  Put(tmp / "tsan.supp", "called_from_lib:libnss_wrapper.so\nmutex:libnss_wrapper.so\nmutex:_dl_call_fini\n");
  fs::permissions(tmp / "tsan.supp", fs::perms::others_read, fs::perm_options::add);
  full["TSAN_OPTIONS"] = "suppressions=" + tmp.File("tsan.supp");

  PamRun run;
  // The time covers the start and exit of the process as well as the PAM call, so limits in tests
  // need room for both.
  const auto start = std::chrono::steady_clock::now();
  Process p(PLENX_PAM_DRIVE_BIN, args, full, tmp.File("out"));
  const int rc = p.Wait(std::chrono::seconds(60));
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.output = Slurp(tmp / "out");
  // The result fields keep their -1 here, and the output carries the exit code into the test's
  // failure message.
  if (rc != 0) {
    run.output += "\n(pam-drive exited with " + std::to_string(rc) + ")";
    return run;
  }
  // The drive prints either "account" with "prompts", or "authenticate", "setcred" and "prompts",
  // so some of these keys are absent in every run.
  run.authenticate = static_cast<int>(JsonInt(run.output, "authenticate"));
  run.account = static_cast<int>(JsonInt(run.output, "account"));
  run.setcred = static_cast<int>(JsonInt(run.output, "setcred"));
  run.prompts = static_cast<int>(JsonInt(run.output, "prompts"));
  return run;
}

std::string PamStacks::ProfileLine(const std::string& section, int jump, const std::string& extraArgs) {
  std::istringstream in(Slurp(fs::path(PLENX_SOURCE_DIR) / "packaging/pam-configs/plenx"));
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // An unindented line opens or closes a section. It must be the name and colon alone:
    // "Auth-Type: Primary" does not open "Auth".
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      inSection = line == section + ":";
      continue;
    }
    if (!inSection) continue;
    std::string text = line.substr(line.find_first_not_of(" \t"));
    // With jump 2, "[success=end default=ignore]" becomes "[success=2 default=ignore]"; 11 is the
    // length of the text replaced.
    if (const auto at = text.find("success=end"); at != std::string::npos) {
      text.replace(at, 11, "success=" + std::to_string(jump));
    }
    const auto mod = text.find("pam_plenx.so");
    // Only the section's first indented line is considered; if it names another module, the search
    // ends in the exception below.
    if (mod == std::string::npos) break;
    text.replace(mod, 12, Module());
    return (section == "Account" ? "account " : "auth ") + text + " " + extraArgs;
  }
  throw std::runtime_error("no " + section + " line for pam_plenx.so in the profile");
}

}  // namespace testsupport
