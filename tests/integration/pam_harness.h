#pragma once
// PAM stacks in a temporary service folder, run by the test program
// plenx-pam-drive under libpam_wrapper: the machine's /etc/pam.d is never read
// or changed. The module under test is the one this build produced.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

struct PamRun {
  int authenticate = -1;  // pam_authenticate's result
  int account = -1;       // pam_acct_mgmt's, when that ran instead
  int setcred = -1;       // pam_setcred's, after a success
  int prompts = -1;       // password prompts the conversation answered
  std::chrono::milliseconds took{0};
  std::string output;  // the conversation's messages and the module's log lines

  bool Said(const std::string& text) const { return output.find(text) != std::string::npos; }
  // The log lines of the modules (pam_syslog), without pam_wrapper's own trace.
  std::string SyslogLines() const;
};

// How a run is made beyond its user and password.
struct PamRunOptions {
  std::map<std::string, std::string> env;  // reaches the stack's modules
  bool silent = false;
  int uid = -1;          // runs as this user and group id (a screen locker)
  bool account = false;  // pam_acct_mgmt instead of pam_authenticate
};

class PamStacks {
 public:
  // The modules see the accounts of `accountsRoot` (its etc/passwd through
  // nss_wrapper, its etc/login.defs): by default a fixture of the stacks'
  // own with root, daemon, the service account and ordinary users alice
  // (1001), dora (1002) and sam (1003).
  explicit PamStacks(std::string folder, std::string accountsRoot = "");

  // Writes service `name` with the given "type control module args" lines.
  void Service(const std::string& name, const std::vector<std::string>& lines);

  // Runs pam_authenticate for `user`; `password` answers every prompt (none
  // when empty: the prompt fails). `env` reaches the stack's modules, e.g.
  // PAM_AUTHTOK for pam_set_items.so standing in for an earlier module.
  PamRun Authenticate(const std::string& service, const std::string& user, const std::string& password,
                      const std::map<std::string, std::string>& env = {}, bool silent = false) const;
  PamRun Run(const std::string& service, const std::string& user, const std::string& password,
             const PamRunOptions& options) const;

  // The control and arguments of the project's pam-auth-update profile in
  // `section` ("Auth" or "Auth-Initial"), with "end" replaced by `jump` the
  // way pam-auth-update numbers it and the module named by this build's path
  // followed by `extraArgs`. "Account" gives an account line.
  static std::string ProfileLine(const std::string& section, int jump, const std::string& extraArgs);

  static std::string Module() { return PLENX_PAM_MODULE; }
  // pam_wrapper's test module that copies PAM_AUTHTOK etc. from the
  // environment into the stack's items, standing in for an earlier module.
  static std::string SetItems() { return PLENX_PAM_SET_ITEMS; }

 private:
  std::string folder_;
  std::string accounts_;
};

}  // namespace testsupport
