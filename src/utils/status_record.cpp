/*
 * Stores the status record as JSON at one fixed path in the data folder; both directions resolve
 * that path first and pass on its error.
 */
#include "utils/status_record.h"

#include "utils/utils.h"

namespace utils {

core::Result<std::string> StatusRecordPath() { return GetDataFolder("status.json"); }

core::Status WriteStatusRecord(const AgentStatusRecord& r) {
  auto path = StatusRecordPath();
  if (!path) return core::Fail(path.error());
  return WriteFile(*path, core::json::Encode(r), kWriteFlags, 0600);
}

core::Result<AgentStatusRecord> ReadStatusRecord() {
  auto path = StatusRecordPath();
  if (!path) return core::Fail(path.error());
  // Filled locally, so a failed read or decode returns the error and no half-filled record.
  AgentStatusRecord r;
  if (auto s = ReadFileToStruct(*path, r); !s) return core::Fail(s.error());
  return r;
}

}  // namespace utils
