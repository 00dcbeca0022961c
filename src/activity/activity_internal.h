#pragma once
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "logger/logger.h"

namespace activity {

logger::Logger& Log();

// Fills the placeholders [0], [1], ... of `str` with `repl` by position.
// A placeholder whose number is out of range or unreadable gives an error
// and `str` unchanged.
core::Result<std::string> replaceWithArgs(const std::string& str, const std::vector<std::string>& repl);

// "info", "warning", "error"; "" for any other level.
std::string levelName(int level);

// The host name shown in events, read once.
const std::string& hostname();

void resetHostnameForTest();

// A flag that says the cache may hold events not yet uploaded.
class atomicSetter {
 public:
  void Set(bool v);
  // Runs `f` under the flag's lock and, when it succeeds, stores its result
  // as the flag: an event added while `f` lists the cache sets the flag
  // only after Fetch, so it is never lost.
  core::Status Fetch(const std::function<core::Result<bool>()>& f);
  // True once the flag is set; false when `abortCtx` is cancelled first.
  bool Wait(std::stop_token abortCtx);

 private:
  std::mutex m;
  std::condition_variable_any cv;
  bool flag = false;  // guarded by m
};

atomicSetter& cacheUpdated();

// Why the cache refused a write, in a few words for a pipe client.
std::string ShortCause(const core::Error& err);
// Drops held events and ends their writer.
void stopHoldForTest();

// Sends one batch and deletes the events once the cloud has read it.
void uploadActivity(const std::vector<db::ActivityCtx>& ctxes);

// Every field of the event, for log lines.
std::string describe(const db::ActivityCtx& ctx);

}  // namespace activity
