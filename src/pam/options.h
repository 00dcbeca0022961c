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
// Written by the agent in its data folder (the folder stays 0755, the list 0644).
inline constexpr char kDefaultManagedList[] = "/var/lib/Quorith/PlenxIdentityAgent/managed_accounts";
// The whole directory sign-in: the agent's own 5-second wait for the cloud
// service with room left, and short enough that a hung agent leaves the
// stack interactive (the agent's handshake limit is 10 s too).
inline constexpr std::chrono::seconds kDefaultTimeout{10};
// How long libpam holds a failed stack for a directory user (give or take
// half), as pam_unix asks for its own users.
inline constexpr std::chrono::milliseconds kDefaultFailDelay{2000};

struct Options {
  std::string socket = kDefaultSocket;       // socket=PATH
  std::chrono::milliseconds timeout = kDefaultTimeout;  // timeout=SECONDS
  std::string managedList = kDefaultManagedList;         // managed_list=PATH
  std::chrono::milliseconds failDelay = kDefaultFailDelay;  // fail_delay=MILLISECONDS, 0: none
  bool debug = false;                        // debug
  bool noActivity = false;                   // no_activity
  bool useFirstPass = false;                 // use_first_pass
  // Arguments this module did not understand, as written.
  std::vector<std::string> rejected;
};

// Reads the argument vector PAM hands the module. "use_first_pass" and
// "try_first_pass" are accepted silently: libpam's own pam_get_authtok reads
// them. Timeouts are whole seconds from 1 to 3600, failure delays whole
// milliseconds from 0 to 60000; paths are absolute.
Options ParseOptions(int argc, const char** argv);

}  // namespace pam
