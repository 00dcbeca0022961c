#pragma once
// The module's arguments from the PAM stack line. Parsing never fails: an
// unknown or malformed argument is reported back (the caller logs it) and the
// default stays, so a typo in a stack line cannot lock anybody out.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pam {

inline constexpr char kDefaultSocket[] = "/run/mervane-service.sock";
// Covers the agent's own 5-second wait for the cloud service with room left.
inline constexpr std::chrono::seconds kDefaultTimeout{20};

struct Options {
  std::string socket = kDefaultSocket;       // socket=PATH
  std::chrono::milliseconds timeout = kDefaultTimeout;  // timeout=SECONDS
  bool debug = false;                        // debug
  bool noActivity = false;                   // no_activity
  bool useFirstPass = false;                 // use_first_pass
  // Arguments this module did not understand, as written.
  std::vector<std::string> rejected;
};

// Reads the argument vector PAM hands the module. "use_first_pass" and
// "try_first_pass" are accepted silently: libpam's own pam_get_authtok reads
// them. Timeouts are whole seconds from 1 to 3600.
Options ParseOptions(int argc, const char** argv);

}  // namespace pam
