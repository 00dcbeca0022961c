#pragma once
#include <map>
#include <string>

#include "core/error.h"
#include "logger/logger.h"
#include "quit_manager/quit_manager.h"

namespace quit_manager {

logger::Logger& Log();

// Administrators among the local accounts and whether each is enabled.
// Accounts whose membership or state cannot be read are left out (logged).
core::Result<std::map<std::string, bool>> getAdmins();
void enableAdmins(const std::map<std::string, bool>& admins);
void recoverTracked();

// Enables again the accounts the directory disabled, once.
void releaseDirectoryLocks();
// Logs ChangedAccounts() where an administrator reads it.
void reportChangedAccounts();

// Path of the track file, resolved once.
core::Result<std::string> trackFilePath();

}  // namespace quit_manager
