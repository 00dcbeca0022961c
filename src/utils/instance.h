#pragma once
// What the agent does to its data folder before anything else runs: one
// agent per folder, and no leftovers of rewrites a kill interrupted.
#include <string>

#include "core/error.h"

namespace utils {

// Holds the data folder's lock file until destroyed (or the process ends).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// Takes the lock file `agent.lock` in `folder` (created, with the folder,
// when missing) and writes the holder's process id into it. While another
// process holds it, fails at once with "another agent is running on the
// data folder '<folder>' (process <pid>)".
core::Result<InstanceLock> LockDataFolder(const std::string& folder);

// Whether an agent holds the lock of `folder` now (false without a lock file).
bool IsDataFolderLocked(const std::string& folder);

// Removes the temporary files of whole-file rewrites (".NAME.tmp-XXXXXXXX")
// in `folder` and the folders below it; returns how many went. Only safe
// while holding the folder's lock: a running agent's rewrite would be lost.
int RemoveStaleTempFiles(const std::string& folder);

}  // namespace utils
