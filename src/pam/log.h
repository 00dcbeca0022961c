#pragma once
// The module's log lines go to pam_syslog, tagged with the service and the
// module by libpam. Nothing here accepts a password or a value derived from
// one: callers pass the user name, labels and error texts of the transport.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <security/pam_ext.h>

namespace pam {

// The text with control bytes shown as \xNN, so that a user name typed at a
// prompt cannot forge or split log lines.
std::string Printable(std::string_view text);

template <typename... Args>
void Log(pam_handle_t* pamh, int priority, fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = fmt::format(f, std::forward<Args>(args)...);
  pam_syslog(pamh, priority, "%s", line.c_str());
}

}  // namespace pam
