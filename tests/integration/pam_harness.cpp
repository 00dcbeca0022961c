#include "pam_harness.h"

#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string PamRun::SyslogLines() const {
  std::istringstream in(output);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("SYSLOG(") != std::string::npos) out += line + "\n";
  }
  return out;
}

PamStacks::PamStacks(std::string folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

void PamStacks::Service(const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  Put(fs::path(folder_) / name, text, 0644);
}

PamRun PamStacks::Authenticate(const std::string& service, const std::string& user, const std::string& password,
                               const std::map<std::string, std::string>& env, bool silent) const {
  TempDir tmp;
  std::vector<std::string> args{service, user};
  if (!password.empty()) {
    Put(tmp / "password", password + "\n");
    args.insert(args.end(), {"--password-file", tmp.File("password")});
  }
  if (silent) args.push_back("--silent");
  std::map<std::string, std::string> full = env;
  full["LD_PRELOAD"] = PLENX_PAM_WRAPPER;
  full["PAM_WRAPPER"] = "1";
  full["PAM_WRAPPER_SERVICE_DIR"] = folder_;
  // Debug level shows the modules' pam_syslog lines, not pam_wrapper's trace.
  full["PAM_WRAPPER_DEBUGLEVEL"] = "2";
  // Sanitizer builds: the wrapper is preloaded ahead of the runtime.
  full["PAM_WRAPPER_DISABLE_DEEPBIND"] = "1";
  // The name this machine's pam_wrapper (1.1.4) actually reads.
  full["UID_WRAPPER_DISABLE_DEEPBIND"] = "1";
  full["ASAN_OPTIONS"] = "verify_asan_link_order=0";

  PamRun run;
  const auto start = std::chrono::steady_clock::now();
  Process p(PLENX_PAM_DRIVE_BIN, args, full, tmp.File("out"));
  const int rc = p.Wait(std::chrono::seconds(60));
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.output = Slurp(tmp / "out");
  if (rc != 0) {
    run.output += "\n(pam-drive exited with " + std::to_string(rc) + ")";
    return run;
  }
  run.authenticate = static_cast<int>(JsonInt(run.output, "authenticate"));
  run.setcred = static_cast<int>(JsonInt(run.output, "setcred"));
  run.prompts = static_cast<int>(JsonInt(run.output, "prompts"));
  return run;
}

std::string PamStacks::ProfileLine(const std::string& section, int jump, const std::string& extraArgs) {
  std::istringstream in(Slurp(fs::path(PLENX_SOURCE_DIR) / "packaging/pam-configs/plenx"));
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      inSection = line == section + ":";
      continue;
    }
    if (!inSection) continue;
    std::string text = line.substr(line.find_first_not_of(" \t"));
    if (const auto at = text.find("success=end"); at != std::string::npos) {
      text.replace(at, 11, "success=" + std::to_string(jump));
    }
    const auto mod = text.find("pam_plenx.so");
    if (mod == std::string::npos) break;
    text.replace(mod, 12, Module());
    return "auth " + text + " " + extraArgs;
  }
  throw std::runtime_error("no " + section + " line for pam_plenx.so in the profile");
}

}  // namespace testsupport
