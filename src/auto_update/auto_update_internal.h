#pragma once
// The steps of an upgrade, open to the module's tests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logger/logger.h"
#include "protocol/protocol.h"

namespace auto_update {

logger::Logger& Log();

inline constexpr char kPackageName[] = "mervane-service";
#ifdef _WIN32
inline constexpr char kInstallerSuffix[] = ".msi";
#else
inline constexpr char kInstallerSuffix[] = ".deb";
inline constexpr char kDefaultSigningKey[] = "/usr/share/mervane-service/upgrade-signing-key.pem";
#endif
// In the data folder: what the last installer run left, read at the next start.
inline constexpr char kResultFile[] = "upgrade_result";

// Where the publisher's public key is installed with the agent.
std::string defaultSigningKey();

struct Settings {
  // The installer command; the package path is appended. PLENX_INSTALLER
  // (split at blanks) replaces it; by default apt-get, which resolves the
  // package's dependencies or changes nothing, else dpkg -i.
  std::vector<std::string> installer;
  // A transfer that moves fewer than minBytesPerSecond on average over a
  // whole stallWindow is abandoned (PLENX_DOWNLOAD_STALL_MS shortens it).
  std::chrono::milliseconds stallWindow{60000};
  int64_t minBytesPerSecond = 1024;
  // The whole download, however fast it moves (PLENX_DOWNLOAD_DEADLINE_MS).
  std::chrono::milliseconds deadline{10 * 60 * 1000};
  // Largest package accepted (PLENX_DOWNLOAD_MAX_BYTES); a signature file
  // gets sigMaxBytes.
  int64_t maxBytes = int64_t{512} << 20;
  int64_t sigMaxBytes = 16 << 10;
  // Free space the download leaves on the data folder's file system
  // (PLENX_DOWNLOAD_FREE_FLOOR): the stores live there too.
  int64_t freeFloor = int64_t{256} << 20;
  // Schemes allowed, also after a redirect. Only the module's tests widen it.
  std::string protocols = "https";
  // Public key the package must be signed with; no file there, no signature
  // needed (PLENX_UPGRADE_KEY names another path).
  std::string signingKey = defaultSigningKey();
  // The architecture a package must be built for (dpkg's word; on Windows
  // the installer's platform word, "x64" or "Arm64").
  std::string arch;
  // Loaded with the first download; only the module's tests name another.
  // Windows links libcurl in and ignores it.
  std::string curlLibrary = "libcurl.so.4";
};

// The settings as the environment gives them now.
Settings LoadSettings();
// apt-get install when apt-get is there, else dpkg -i; on Windows the
// system's msiexec.
std::vector<std::string> defaultInstaller();

// A build number as decimal text; anything else counts as 0.
int64_t buildNumber(std::string_view text);

core::Status update(const protocol::DeviceUpgrade& message, const Settings& settings,
                    std::stop_token stop);
// A file in the installers folder whose MD5 equals the offer's checksum,
// downloaded when none is there yet.
core::Result<std::string> getFile(const protocol::DeviceUpgrade& message, const Settings& settings,
                                  std::stop_token stop);
// GET `url` into `filepath` (created 0600) with at most `maxBytes` of body;
// the response status is not examined. On any failure nothing is left at
// `filepath`. Redirects are followed, proxies come from the environment.
core::Status downloadFile(const std::string& filepath, const std::string& url,
                          const Settings& settings, std::stop_token stop, int64_t maxBytes);
core::Status downloadFile(const std::string& filepath, const std::string& url,
                          const Settings& settings, std::stop_token stop);
// The MD5 of the file's whole content as 32 lower-case hex digits.
core::Result<std::string> getMd5(const std::string& path);

// Where the detached signature of the package at `url` is published: ".sig"
// appended to the path, the query kept.
std::string signatureUrl(const std::string& url);
// Success when the file's control fields name this agent's package for `arch`.
core::Status checkControl(const std::string& path, const std::string& arch);
// Success when `signature` is a valid Ed25519 or RSA-SHA256 signature by the
// PEM public key in `keyPath` over the whole file at `path`.
core::Status checkSignature(const std::string& path, const std::string& signature,
                            const std::string& keyPath);
// This machine's architecture as a package names it.
std::string machineArch();
// Creates the installers folder (0755 on Linux; on Windows writable by
// SYSTEM alone, a list given again when the folder is there); a failure is
// left to the listing that follows.
void makeInstallersFolder(const std::string& path);
// Windows: opens the package so that nobody can write, rename or delete it
// until releasePackage or the end of the process; fails when another handle
// may write it. Linux: nothing to hold (the folder is root's alone).
core::Status holdPackage(const std::string& path);
void releasePackage(const std::string& path);

#ifndef _WIN32
// Runs `argv` without a shell and returns what it wrote to standard output;
// fails on a non-zero exit, a start failure or `limit`.
core::Result<std::string> runCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
#endif

// Starts `installer` + `path` detached from the agent and returns without
// waiting, reporting only a failure to start. How the run ended is read at
// the next start through takeResult. Linux: a transient systemd unit when
// systemd runs, else a new session, under a wrapper that writes the exit
// status and the last lines of output to `resultFile`. Windows: `installer`
// /i path /qn /norestart with a verbose log beside `resultFile`, outside the
// service's process group and job.
core::Status RunInstaller(const std::string& path, const std::vector<std::string>& installer,
                          const std::string& resultFile);

// Windows: waits for the installer RunInstaller started last to end (or
// `stop`: the installer stopping this service for the upgrade, a newer
// offer) and notes its exit code with the run; true when it ended, so
// that a run which leaves this agent running (a refused package) is
// reported at once. Linux: false at once.
bool awaitInstaller(std::stop_token stop);

// How an installer run ended: its exit status (-1 when it left none), the
// package and the last lines of its output.
struct InstallResult {
  int64_t status = -1;
  std::string package;
  std::string output;
};
// The wrapper's text: "exit N", "package PATH", then the output's last lines.
core::Result<InstallResult> parseResult(std::string_view text);

// What the last run left for `resultFile`, its traces removed; nothing when
// no run is known. Windows: an installer still running is waited for (it
// started this agent and ends soon after) and its exit code taken; `stop`
// ends the wait with nothing taken, for a later start.
std::optional<core::Result<InstallResult>> takeResult(const std::string& resultFile, std::stop_token stop = {});
// Whether an installer's exit status means the package is installed.
bool installSucceeded(int64_t status);

#ifdef _WIN32
// One argument as the runtime's and CommandLineToArgvW's parsing gives it
// back: quoted when it is empty or holds a blank or a quote, with the
// backslashes before a quote doubled.
std::wstring quoteArgument(std::wstring_view arg);
#endif

}  // namespace auto_update
