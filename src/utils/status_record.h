#pragma once
// The agent's status record: `status.json` in the data folder, rewritten
// whole (never half-written) by the agent when its state changes and read
// by plenx-status. It holds no secret: states, times and counts only.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/json.h"

namespace utils {

struct AgentStatusRecord {
  std::string version;
  int64_t pid = 0;
  std::string device_status;
  int64_t device_status_since = 0;  // when this process saw it become so; 0: never
  bool connected = false;
  int64_t connected_since = 0;  // seconds since 1970-01-01 UTC; 0: never
  std::string last_error;       // of the cloud session
  int64_t last_error_at = 0;
  int64_t last_sync = 0;        // last user synchronisation
  int64_t users_stored = -1;    // -1: not known
  bool master_key_ready = false;
  bool verifier_db_ready = false;
  std::string socket;
  int64_t started_at = 0;
  // Why the last start stopped, and the file to fix; empty once a start got through.
  std::string start_failure;
  std::string start_failure_file;
  // The device random key: "present", "created" (the store held none), or
  // what is wrong with it; empty before the agent looked.
  std::string random_key;
  // The last damaged store moved aside and started afresh.
  std::string store_repair;
  // Why memory cannot be locked here, with the fix; empty when it can.
  std::string memory_locking;

  static constexpr auto JsonFields() {
    using core::json::F;
    using R = AgentStatusRecord;
    return std::make_tuple(F("version", &R::version), F("pid", &R::pid), F("device_status", &R::device_status),
                           F("device_status_since", &R::device_status_since),
                           F("connected", &R::connected), F("connected_since", &R::connected_since),
                           F("last_error", &R::last_error), F("last_error_at", &R::last_error_at),
                           F("last_sync", &R::last_sync), F("users_stored", &R::users_stored),
                           F("master_key_ready", &R::master_key_ready),
                           F("verifier_db_ready", &R::verifier_db_ready), F("socket", &R::socket),
                           F("started_at", &R::started_at), F("start_failure", &R::start_failure),
                           F("start_failure_file", &R::start_failure_file), F("random_key", &R::random_key),
                           F("store_repair", &R::store_repair), F("memory_locking", &R::memory_locking));
  }
  bool operator==(const AgentStatusRecord&) const = default;
};

// <data folder>/status.json
core::Result<std::string> StatusRecordPath();
core::Status WriteStatusRecord(const AgentStatusRecord& r);
core::Result<AgentStatusRecord> ReadStatusRecord();

}  // namespace utils
