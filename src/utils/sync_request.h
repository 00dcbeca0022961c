#pragma once
// A full synchronisation asked for now (by the administrator's tool through
// the socket) and run by the sync thread on its next tick.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace utils {

struct SyncOutcome {
  bool ok = false;
  std::string message;
};

// Asks for a full synchronisation and waits for the outcome of one that
// started after the ask; nullopt when `stop` fires or `limit` passes first.
std::optional<SyncOutcome> AskFullSync(std::stop_token stop, std::chrono::milliseconds limit);

// The sync thread: true once per round of asks (later asks start a new round).
bool TakeSyncAsk();
// The sync thread: the outcome of the round it took; wakes every waiter of it.
void FinishSync(const SyncOutcome& outcome);

}  // namespace utils
