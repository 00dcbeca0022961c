#pragma once
// The first two lines of plenx-status: one word for the agent's state and
// what to do about it, from what the tool read. No I/O.
#include <string>
#include <string_view>

#include "utils/status_record.h"

namespace plenxctl {

struct Facts {
  std::string folder;        // the data folder
  std::string domain;        // the cloud address setting
  bool provisioned = false;  // the installer's files are there
  bool running = false;      // an agent holds the data folder
  // The agent's status record; without a running agent its device status is
  // the stored one and it is not connected.
  utils::AgentStatusRecord rec;
};

struct Diagnosis {
  std::string state;
  std::string advice;  // empty when there is nothing to do
};

// What the cloud session's last error says about the cloud.
enum class SessionFault {
  kNone,         // no error recorded
  kUntrusted,    // the certificate did not verify against the trusted authorities
  kCaFile,       // the cafile setting could not be loaded
  kRefused,      // the cloud answered 401/403 to the device's signed request
  kUnreachable,  // no name, no connection, no answer in time, a proxy in the way
  kOther,
};
SessionFault ClassifySessionError(std::string_view lastError);

Diagnosis Diagnose(const Facts& f);

}  // namespace plenxctl
