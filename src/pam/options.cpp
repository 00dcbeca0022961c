#include "pam/options.h"

#include <charconv>

namespace pam {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whole seconds, 1..3600; anything else (sign, fraction, junk) is refused.
bool ParseSeconds(std::string_view text, std::chrono::milliseconds* out) {
  unsigned long value = 0;
  // from_chars accepts no sign or leading space for an unsigned value and reports overflow in ec.
  // The end check refuses leftovers: "2.5" stops at the dot.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 3600) return false;
  *out = std::chrono::seconds(value);
  return true;
}

// Whole milliseconds, 0..60000.
bool ParseMilliseconds(std::string_view text, std::chrono::milliseconds* out) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 60000) return false;
  *out = std::chrono::milliseconds(value);
  return true;
}

}  // namespace

Options ParseOptions(int argc, const char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg == "debug") {
      o.debug = true;
    } else if (arg == "no_activity") {
      o.noActivity = true;
    } else if (arg == "use_first_pass") {
      // pam_get_authtok reads it too; noted for the missing-token answer
      o.useFirstPass = true;
    } else if (arg == "try_first_pass") {
      // handled inside pam_get_authtok
    } else if (StartsWith(arg, "socket=") && arg.size() > 7 && arg[7] == '/') {
      o.socket = std::string(arg.substr(7));
    } else if (StartsWith(arg, "managed_list=") && arg.size() > 13 && arg[13] == '/') {
      o.managedList = std::string(arg.substr(13));
    } else if (StartsWith(arg, "timeout=") && ParseSeconds(arg.substr(8), &o.timeout)) {
    } else if (StartsWith(arg, "fail_delay=") && ParseMilliseconds(arg.substr(11), &o.failDelay)) {
    } else {
      o.rejected.emplace_back(arg);
    }
  }
  return o;
}

}  // namespace pam
