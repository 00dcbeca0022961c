#pragma once
// What the data folder says about this device's set-up: the configuration
// values plenx-status shows before anything the running agent reports.
#include <cstdint>
#include <string>

namespace plenxctl {

struct Setup {
  std::string tenant;
  std::string domain;
  std::string caFile;            // empty: the system's roots alone
  int64_t managedAccounts = -1;  // -1: the agent has not written the list yet
};

Setup ReadSetup(const std::string& folder);

}  // namespace plenxctl
