#pragma once
// Gives up the agent's hold on local accounts when the device leaves
// management: if no enabled administrator is left apart from the agent's own
// service account, every disabled administrator is re-enabled and the tracked
// accounts get back the enabled state they had when the device was approved.
//
// Track and DoQuit run on the conversation's reading worker, DoQuit also on
// the start-up thread before the other threads start; they are not meant to
// run at the same time as each other.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quit_manager {

struct UserContext {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::json::F("enabled", &UserContext::Enabled));
  }
};

// Content of the track file `quit_manager` in the data folder.
struct QuitManager {
  std::map<std::string, UserContext> UserMap;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::json::F("user_map", &QuitManager::UserMap));
  }
};

// Records the tracked accounts' enabled state once per data folder: does
// nothing when the track file exists. When an account's state cannot be read
// the file is not written and the error is returned, so that the next call
// tries again.
core::Status Track();

// The device leaves management: accounts the directory disabled are enabled
// again, administrator access is restored if needed (failures are logged
// per account), and the accounts the directory changed are logged. Names,
// privileges and full names stay as the directory left them.
void DoQuit();

// What the directory did to local accounts, kept in the data folder's file
// `account_changes` (JSON, 0600) against each account's state before it:
// renamed (from which name), privilege (made administrator or no longer
// one), disabled. Called by the directory synchronisation after each change
// landed; a change undone by a later one leaves nothing. Any thread.
void NoteRenamed(const std::string& from, const std::string& to);
void NotePrivilege(const std::string& account, const std::string& before, const std::string& after);
void NoteEnabled(const std::string& account, bool before, bool after);

// One line per changed account, e.g. "zed: renamed from erin, made
// administrator, disabled".
std::vector<std::string> ChangedAccounts();

// Test-only: resolve the track file's path again (after PROGRAMDATA changed)
// and forget the last recovered state.
void ResetForTest();

}  // namespace quit_manager
