// plenx-provision: prepares this machine's data folder for the agent and
// prints the record that registers the device with the cloud side.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "core/os.h"
#include "core/wipe.h"
#include "files.h"
#include "logger/logger.h"
#include "provision.h"
#include "seed.h"
#include "utils/utils.h"

namespace {

// A secret from a file or, for "-", standard input, without surrounding
// blanks and line ends.
core::Result<std::string> readSecret(const std::string& from) {
  std::string text;
  if (from == "-") {
    char buf[256];
    while (true) {
      const long n = provision::files::ReadStdin(buf, sizeof buf);
      // A signal that interrupts the read is no failure; the loop reads again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        core::Wipe(buf, sizeof buf);
        core::Wipe(text);
        return core::Fail(core::SysError("read", "standard input", errno));
      }
      if (n == 0) break;
      // Checked before appending, so exactly 4096 bytes pass and one more fails. Surrounding
      // blanks count, as trimming comes later.
      if (text.size() + static_cast<size_t>(n) > 4096) {
        core::Wipe(buf, sizeof buf);
        core::Wipe(text);
        return core::Fail("the master key on standard input is longer than 4096 bytes");
      }
      if (text.capacity() < 4096) text.reserve(4096);  // no reallocation leaves a copy behind
      text.append(buf, static_cast<size_t>(n));
    }
    // The buffer still holds the last chunk after the end of input.
    core::Wipe(buf, sizeof buf);
  } else {
    auto content = utils::ReadFileToBytes(from);
    if (!content) return core::Fail(content.error());
    text = std::move(*content);
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Narrows [b, e) from both ends: "  abc\r\n" starts as 0 to 7 and ends as 2 to 5. Input of
  // blanks alone ends with b == e, which gives the empty key refused below.
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  // The key is a copy of its own, so the untrimmed text can be wiped here. Wiping the returned key
  // is up to the caller.
  std::string key = text.substr(b, e - b);
  core::Wipe(text);
  if (key.empty()) return core::Fail(core::Errorf("no master key in {}", from == "-" ? "standard input" : from));
  return key;
}

}  // namespace

// The order of the steps matters: the upgrade key is installed first, then --keep-existing may end
// the run, then the folder is provisioned, the random key seeded, and the record written last. A
// failure on the way returns 1 before any record is written, so a caller that gets a record knows
// the earlier steps succeeded.
int main(int argc, char** argv) {
  // Standard output carries the registration record.
  logger::UseStandardErrorForTool();
  CLI::App app{"Prepares the agent's data folder and prints the device's registration record"};
  provision::Options opts;
  std::string registration;
  long reportPeriod = 0;
  long syncPeriod = 0;
  app.add_option("--tenant", opts.tenant, "tenant identifier")->required();
  app.add_option("--domain", opts.domain, "cloud service HOST[:PORT]")->required();
  app.add_option("--status", opts.status, "first device status")->capture_default_str();
  auto* rsp = app.add_option("--report-status-period", reportPeriod, "seconds between status reports");
  auto* sp = app.add_option("--sync-period", syncPeriod, "seconds between full user synchronisations");
  app.add_option("--registration", registration, "write the registration record here instead of stdout");
  app.add_flag("--force", opts.force, "provision an existing data folder again");
  std::string seedMasterFrom;
  app.add_option("--seed-random-key", seedMasterFrom,
                 "demos and tests: also store a device random key sealed with the base64 master "
                 "key read from FILE (\"-\": standard input) in random.db, as the sign-in "
                 "component would")
      ->type_name("FILE");
  bool keepExisting = false;
  app.add_flag("--keep-existing", keepExisting,
               "succeed without a change when the data folder exists (an upgrade or a reinstall)");
  std::string upgradeKey, upgradeKeyPath;
  app.add_option("--upgrade-key", upgradeKey, "install this PEM public key as the upgrade signing key")
      ->type_name("FILE");
  app.add_option("--upgrade-key-path", upgradeKeyPath, "where the agent reads the upgrade signing key")
      ->type_name("PATH");
  // The macro returns from main itself on a parse error or --help, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  // Empty values are what an installer passes for properties it was not given.
  if (!upgradeKey.empty()) {
    auto pem = utils::ReadFileToBytes(upgradeKey);
    // Only the PEM header line is looked for; the key is not parsed. The read result is tested
    // first, since the search dereferences it.
    if (!pem || pem->find("-----BEGIN PUBLIC KEY-----") == std::string::npos || upgradeKeyPath.empty()) {
      std::fprintf(stderr, "plenx-provision: %s is no PEM public key, or --upgrade-key-path is missing\n",
                   upgradeKey.c_str());
      return 1;
    }
    // Done before the --keep-existing check, so an upgrade replaces the signing key even where the
    // data folder stays as it is.
    if (auto s = provision::files::WriteFresh(upgradeKeyPath, *pem, 0644); !s) {
      std::fprintf(stderr, "plenx-provision: %s\n", s.error().Message().c_str());
      return 1;
    }
  }
  if (keepExisting) {
    // When the folder cannot be determined, the run goes on to Provision. When it exists, the exit
    // is 0 with nothing on standard output, so no record is to be expected.
    auto folder = utils::GetDataFolder();
    if (folder && utils::IsFileExist(*folder)) {
      std::fprintf(stderr, "plenx-provision: keeping the existing data folder %s\n", folder->c_str());
      return 0;
    }
  }
  // The count tells an option that was given from the initial 0: without it the optional stays
  // empty, while an explicit 0 is handed on to Provision.
  if (rsp->count() > 0) opts.reportStatusPeriod = reportPeriod;
  if (sp->count() > 0) opts.syncPeriod = syncPeriod;

  // Library log lines default to standard output; keep that stream for the
  // record alone by sending everything else to standard error.
  const int recordFd = provision::files::KeepStdoutForRecord();
  if (recordFd < 0) {
    std::perror("plenx-provision: dup");
    return 1;
  }

  auto record = provision::Provision(opts);
  if (!record) {
    std::fprintf(stderr, "plenx-provision: %s\n", record.error().Message().c_str());
    return 1;
  }
  if (!seedMasterFrom.empty()) {
    // Never on the command line, where every local user can read it in ps.
    auto master = readSecret(seedMasterFrom);
    if (!master) {
      std::fprintf(stderr, "plenx-provision: %s\n", master.error().Message().c_str());
      return 1;
    }
    auto s = provision::SeedRandomKey(*master);
    // Wiped before the result is looked at, so the failure path leaves no master key behind
    // either.
    core::Wipe(*master);
    if (!s) {
      std::fprintf(stderr, "plenx-provision: %s\n", s.error().Message().c_str());
      return 1;
    }
  }
  int fd = recordFd;
  if (!registration.empty()) {
    // The record carries key 2: its file is owner-only.
    auto opened = provision::files::OpenRecordFile(registration);
    if (!opened) {
      std::fprintf(stderr, "plenx-provision: %s\n", opened.error().Message().c_str());
      return 1;
    }
    fd = *opened;
  }
  // The record ends in one newline, both on standard output and in the registration file.
  if (auto st = core::WriteAll(fd, *record + "\n", "registration"); !st) {
    std::fprintf(stderr, "plenx-provision: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (fd != recordFd) provision::files::Close(fd);
  return 0;
}
