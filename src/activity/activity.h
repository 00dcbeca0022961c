#pragma once
// Activity events: recorded in the activity cache (db::ActivityDb()) so they
// survive restarts and periods offline, and uploaded in batches on the cloud
// channel "log" by one uploader thread per cloud session.
//
// The Add... functions and AddToCache may be called from any thread; their
// failures are logged, never returned.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/version.h"
#include "db/db.h"
#include "protocol/protocol.h"

namespace activity {

// This build's agent version, recorded by UpdateIfAgentUpgraded.
inline constexpr const char* kAgentVersion = core::kAgentVersion;

void AddUserEnabled(const std::string& username);
void AddUserDisabled(const std::string& username);
void AddUserRenamed(const std::string& rawUsername, const std::string& newUsername);
// Both privileges are shown in readable form (ToReadablePrivilege).
void AddUserPrivilegeChanged(const std::string& username, const std::string& rawPrivilege,
                             const std::string& newPrivilege);
void AddUserSignedOut(const std::string& username);
// An error event: a directory record for `username` was not applied to the
// local account, for `reason`.
void AddUserChangeRefused(const std::string& username, const std::string& reason);
void AddAgentApproved();
void AddAgentUpgraded(const std::string& version);
// "agent_upgrade_failed": the installer of an offered build failed; `reason`
// says how.
void AddAgentUpgradeFailed(const std::string& reason);
// "agent_random_key_created": the agent made the device random key, as the
// random-key store held none.
void AddRandomKeyCreated();

// Stores one event and tells the uploader that the cache may hold news
// (also when storing failed).
void AddToCache(const db::ActivityCtx& ctx);

// The uploaded form: level name, time in milliseconds since 1970 UTC, actor
// and the event's filled text. nullopt for an unknown event or a template
// its arguments cannot fill.
std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& ctx);

// "administrator" -> "admin", "sudo" -> "admin (password required sudo)",
// anything else -> "general user" (case ignored).
std::string ToReadablePrivilege(std::string_view privilege);

// Records "agent_upgraded" once when the stored "agent_version" differs from
// kAgentVersion (also on a fresh data folder). Called once at start.
void UpdateIfAgentUpgraded();

// The uploader of one cloud session: runs until `abortCtx` is cancelled. At most one batch of 100
// events per pause; events are deleted from the cache only once the
// conversation has written their frame, so a batch cut off by the end of the
// session goes out again in a later one.
void RunUploader(std::stop_token abortCtx);

// The pause after each batch or failed listing (60 s by default; the
// service scales it with its period unit).
void SetUploadPause(std::chrono::milliseconds pause);
// Test-only: the cache counts as holding nothing new, the pause is back to
// its default and the host name is read again.
void ResetForTest();

}  // namespace activity
