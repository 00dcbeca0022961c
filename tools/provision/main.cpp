// plenx-provision: prepares this machine's data folder for the agent and
// prints the record that registers the device with the cloud side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "provision.h"
#include "seed.h"

namespace {

// The record carries key 2, so a file for it is owner-only.
bool writeRecord(int fd, const std::string& text) {
  std::string out = text + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
  std::string seedMaster;
  app.add_option("--seed-random-key", seedMaster,
                 "demos and tests: also store a device random key sealed with this base64 master "
                 "key in random.db, as the sign-in component would");
  CLI11_PARSE(app, argc, argv);
  if (rsp->count() > 0) opts.reportStatusPeriod = reportPeriod;
  if (sp->count() > 0) opts.syncPeriod = syncPeriod;

  // Library log lines default to standard output; keep that stream for the
  // record alone by sending everything else to standard error.
  const int recordFd = ::dup(STDOUT_FILENO);
  if (recordFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("plenx-provision: dup");
    return 1;
  }

  auto record = provision::Provision(opts);
  if (!record) {
    std::fprintf(stderr, "plenx-provision: %s\n", record.error().Message().c_str());
    return 1;
  }
  if (!seedMaster.empty()) {
    if (auto s = provision::SeedRandomKey(seedMaster); !s) {
      std::fprintf(stderr, "plenx-provision: %s\n", s.error().Message().c_str());
      return 1;
    }
  }
  int fd = recordFd;
  if (!registration.empty()) {
    fd = ::open(registration.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      std::perror(("plenx-provision: " + registration).c_str());
      return 1;
    }
  }
  if (!writeRecord(fd, *record)) {
    std::perror("plenx-provision: write registration");
    return 1;
  }
  if (fd != recordFd) ::close(fd);
  return 0;
}
