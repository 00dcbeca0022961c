#pragma once
// The steps of Update, open to the module's tests.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logger/logger.h"
#include "protocol/protocol.h"

namespace auto_update {

logger::Logger& Log();

struct Settings {
  // PLENX_INSTALLER split at blanks; the package path is appended.
  std::vector<std::string> installer{"dpkg", "-i"};
  // A transfer that moves fewer than minBytesPerSecond on average over a
  // whole stallWindow is abandoned (PLENX_DOWNLOAD_STALL_MS shortens it).
  std::chrono::milliseconds stallWindow{60000};
  int64_t minBytesPerSecond = 1024;
};

// The settings as the environment gives them now.
Settings LoadSettings();

// A build number as decimal text; anything else counts as 0.
int64_t buildNumber(std::string_view text);

core::Status update(const protocol::DeviceUpgrade& message, const Settings& settings,
                    std::stop_token stop);
// A file in the installers folder whose MD5 equals the offer's checksum,
// downloaded when none is there yet.
core::Result<std::string> getFile(const protocol::DeviceUpgrade& message, const Settings& settings,
                                  std::stop_token stop);
// GET `url` into `filepath` (created 0600); the response status is not
// examined. Redirects are followed, proxies come from the environment.
core::Status downloadFile(const std::string& filepath, const std::string& url,
                          const Settings& settings, std::stop_token stop);
// The MD5 of the file's whole content as 32 lower-case hex digits.
core::Result<std::string> getMd5(const std::string& path);
// Starts `installer` + `path` in a new session and returns without waiting;
// only a failure to start is reported.
core::Status RunInstaller(const std::string& path, const std::vector<std::string>& installer);

}  // namespace auto_update
