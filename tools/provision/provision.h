#pragma once
// The installer's part: a fresh data folder with the installed configuration,
// key 2, the sealed device key and the first device signature, plus the
// registration record the cloud side needs to accept this device.
#include <optional>
#include <string>

#include "core/error.h"

namespace provision {

struct Options {
  std::string tenant;
  std::string domain;
  std::string status = "newly_installed";
  std::optional<long> reportStatusPeriod;
  std::optional<long> syncPeriod;
  bool force = false;
};

// Checks the values before anything is written.
core::Status Validate(const Options& opts);

// Creates the data folder and returns the registration record (compact JSON
// with "tenant", "uuid", "public_key", "key2"). An existing data folder is
// left alone unless `force`. Nothing is written when the device signature
// cannot be collected.
core::Result<std::string> Provision(const Options& opts);

}  // namespace provision
