// A PAM application for the tests: starts the named service for a user,
// answers password prompts from a file, prints every message the modules
// send and ends with one JSON line of results. Run it under libpam_wrapper so
// the service file comes from a temporary folder, never from /etc/pam.d.
//
//   pam-drive SERVICE USER [--password-file F] [--silent] [--rhost HOST]
//             [--account] [--uid N]
//
// --account runs pam_acct_mgmt instead of pam_authenticate; --uid drops to
// that user and group id first (a screen locker runs as its user).
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ConvState {
  std::string password;
  bool havePassword = false;
  int prompts = 0;
};

int Converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
  auto* st = static_cast<ConvState*>(data);
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const char* text = msg[i]->msg ? msg[i]->msg : "";
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        ++st->prompts;
        std::printf("conv prompt: %s\n", text);
        if (!st->havePassword) {
          free(out);
          return PAM_CONV_ERR;
        }
        out[i].resp = strdup(st->password.c_str());
        break;
      case PAM_ERROR_MSG:
        std::printf("conv error: %s\n", text);
        break;
      case PAM_TEXT_INFO:
        std::printf("conv info: %s\n", text);
        break;
      default:
        free(out);
        return PAM_CONV_ERR;
    }
  }
  std::fflush(stdout);
  *resp = out;
  return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SERVICE USER [--password-file F] [--silent] [--rhost HOST]\n", argv[0]);
    return 64;
  }
  ConvState st;
  int flags = 0;
  const char* rhost = nullptr;
  bool account = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--password-file" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::getline(in, st.password);
      st.havePassword = true;
    } else if (a == "--silent") {
      flags |= PAM_SILENT;
    } else if (a == "--rhost" && i + 1 < argc) {
      rhost = argv[++i];
    } else if (a == "--account") {
      account = true;
    } else if (a == "--uid" && i + 1 < argc) {
      // pam_wrapper set itself up when it was loaded, as root: start again
      // as the user, without this argument.
      const auto id = static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10));
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
        std::perror("setuid");
        return 70;
      }
      std::vector<char*> again(argv, argv + i);
      again.insert(again.end(), argv + i + 2, argv + argc);
      again.push_back(nullptr);
      execv("/proc/self/exe", again.data());
      std::perror("execv");
      return 71;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  const pam_conv conv{Converse, &st};
  pam_handle_t* h = nullptr;
  int rc = pam_start(argv[1], argv[2], &conv, &h);
  if (rc != PAM_SUCCESS) {
    std::printf("{\"start\":%d}\n", rc);
    return 1;
  }
  if (rhost != nullptr) pam_set_item(h, PAM_RHOST, rhost);
  if (account) {
    const int acct = pam_acct_mgmt(h, flags);
    std::printf("{\"account\":%d,\"prompts\":%d}\n", acct, st.prompts);
    std::printf("text: %s\n", pam_strerror(h, acct));
    pam_end(h, acct);
    return 0;
  }
  const int auth = pam_authenticate(h, flags);
  const int cred = auth == PAM_SUCCESS ? pam_setcred(h, PAM_ESTABLISH_CRED) : -1;
  std::printf("{\"authenticate\":%d,\"setcred\":%d,\"prompts\":%d}\n", auth, cred, st.prompts);
  std::printf("text: %s\n", pam_strerror(h, auth));
  pam_end(h, auth);
  return 0;
}
