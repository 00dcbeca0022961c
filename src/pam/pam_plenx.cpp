// The PAM entry points. Only pam_sm_authenticate, pam_sm_setcred and
// pam_sm_acct_mgmt are exported; everything else in the module is hidden so
// that it cannot clash with the host program (sshd, login, a display manager).
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "core/os.h"
#include "pam/account.h"
#include "pam/log.h"
#include "pam/managed_list.h"
#include "pam/options.h"
#include "pam/result.h"
#include "pam/signin.h"

namespace {

// Whether the agent's list rules the account out: then the module is not
// part of this sign-in at all. Without a usable list the agent is asked.
bool NotOnManagedList(pam_handle_t* pamh, const pam::Options& opts, const char* user, std::string_view phase) {
  const pam::ListAnswer listed = pam::FindInManagedList(opts.managedList, user);
  if (listed.kind == pam::ListAnswer::Kind::kNotListed) {
    if (opts.debug) pam::Log(pamh, LOG_DEBUG, "{}: {} is not a directory account", phase, pam::Printable(user));
    return true;
  }
  if (opts.debug && listed.kind == pam::ListAnswer::Kind::kUnknown)
    pam::Log(pamh, LOG_DEBUG, "{}: no list of directory accounts at {} ({}): asking the agent", phase,
             pam::Printable(opts.managedList), listed.why);
  return false;
}

int Authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const pam::Options opts = pam::ParseOptions(argc, argv);
  for (const auto& arg : opts.rejected) pam::Log(pamh, LOG_ERR, "ignoring unknown option {}", pam::Printable(arg));

  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
  if (user == nullptr || *user == '\0') return PAM_USER_UNKNOWN;
  if (NotOnManagedList(pamh, opts, user, "auth")) return PAM_IGNORE;
  const std::string shown = pam::Printable(user);
  // Root, system accounts and names without a local account belong to the
  // next module: no prompt here, no wait for the agent.
  if (!pam::DirectoryMayManage(user)) {
    if (opts.debug) pam::Log(pamh, LOG_DEBUG, "{} is no ordinary local account", shown);
    return PAM_USER_UNKNOWN;
  }

  // use_first_pass without a token from an earlier module: this module cannot
  // check anything, which is not the same as a wrong password.
  if (opts.useFirstPass) {
    const void* earlier = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &earlier) != PAM_SUCCESS || earlier == nullptr) {
      if (opts.debug) pam::Log(pamh, LOG_DEBUG, "no earlier password for {}", shown);
      return PAM_AUTHINFO_UNAVAIL;
    }
  }

  // Honours use_first_pass/try_first_pass and leaves the password as the
  // stack's PAM_AUTHTOK, owned by libpam, for the modules after this one.
  const char* password = nullptr;
  rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
  if (rc != PAM_SUCCESS || password == nullptr) {
    if (opts.debug) pam::Log(pamh, LOG_DEBUG, "no password for {}: {}", shown, pam_strerror(pamh, rc));
    return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : (rc == PAM_SUCCESS ? PAM_AUTH_ERR : rc);
  }

  // A failed stack for a directory user is held as long as one for a local
  // user (pam_unix asks the same); libpam applies the longest request.
  if (opts.failDelay.count() > 0)
    (void)pam_fail_delay(pamh, static_cast<unsigned int>(opts.failDelay.count()) * 1000u);

  const std::string host = core::HostName().value_or("");
  if (opts.debug) pam::Log(pamh, LOG_DEBUG, "signing {} in through {}", shown, opts.socket);
  const pam::SignInReport report = pam::SignIn({
      .socket = opts.socket,
      .deadline = std::chrono::steady_clock::now() + opts.timeout,
      .user = user,
      .password = password,
      .recordActivity = !opts.noActivity,
      .host = host,
  });
  const pam::Mapping m = pam::MapOutcome(report.outcome);

  const int priority = m.pamResult == PAM_SUCCESS ? LOG_INFO : LOG_NOTICE;
  if (report.detail.empty()) {
    pam::Log(pamh, priority, "directory sign-in of {}: {}", shown, m.label);
  } else {
    pam::Log(pamh, priority, "directory sign-in of {}: {} ({})", shown, m.label, report.detail);
  }
  if (!report.activityError.empty()) {
    pam::Log(pamh, LOG_WARNING, "could not record {} for {}: {}", report.event, shown, report.activityError);
  } else if (opts.debug && !report.event.empty()) {
    pam::Log(pamh, LOG_DEBUG, "recorded {} for {}", report.event, shown);
  }
  if (!m.userMessage.empty() && (flags & PAM_SILENT) == 0) {
    pam_error(pamh, "%.*s", static_cast<int>(m.userMessage.size()), m.userMessage.data());
  }
  return m.pamResult;
}

// The account phase: a directory user whose account the directory has
// disabled (or not activated, or whose password is pending or expired) is
// refused also when another module authenticated them (an SSH key).
int AccountManagement(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const pam::Options opts = pam::ParseOptions(argc, argv);
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') return PAM_IGNORE;
  if (NotOnManagedList(pamh, opts, user, "account")) return PAM_IGNORE;
  if (!pam::DirectoryMayManage(user)) return PAM_IGNORE;
  const std::string shown = pam::Printable(user);
  const pam::AccountReport report =
      pam::CheckAccount(opts.socket, std::chrono::steady_clock::now() + opts.timeout, user);
  const bool answered = report.outcome.kind == pam::Outcome::Kind::kAnswered && report.outcome.code == 0;
  const pam::Mapping m = pam::MapAccountStatus(answered, report.managed, report.status);
  if (!answered) {
    pam::Log(pamh, LOG_NOTICE, "directory account check of {}: {} ({})", shown, m.label, report.detail);
  } else if (m.pamResult != PAM_SUCCESS && m.pamResult != PAM_IGNORE) {
    pam::Log(pamh, LOG_NOTICE, "directory account check of {}: {}", shown, m.label);
  } else if (opts.debug) {
    pam::Log(pamh, LOG_DEBUG, "directory account check of {}: {}", shown, m.label);
  }
  if (!m.userMessage.empty() && (flags & PAM_SILENT) == 0) {
    pam_error(pamh, "%.*s", static_cast<int>(m.userMessage.size()), m.userMessage.data());
  }
  return m.pamResult;
}

}  // namespace

extern "C" {

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc,
                                                                           const char** argv) {
  // Nothing may escape into the host program; the module's own code reports
  // errors as values, so this only catches an allocation failure.
  try {
    return Authenticate(pamh, flags, argc, argv);
  } catch (...) {
    return PAM_SYSTEM_ERR;
  }
}

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc,
                                                                        const char** argv) {
  try {
    return AccountManagement(pamh, flags, argc, argv);
  } catch (...) {
    return PAM_SYSTEM_ERR;
  }
}

// Directory sign-in hands out no credentials of its own.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_SUCCESS;
}

}  // extern "C"
