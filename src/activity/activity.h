#pragma once
// Activity events: recorded in the activity cache (db::ActivityDb()) so they
// survive restarts and periods offline, and uploaded in batches on the cloud
// channel "log" by one uploader thread per cloud session.
//
// The Add... functions and AddToCache may be called from any thread; the
// Add... functions log their failures, AddToCache also returns them.
#include <chrono>
#include <cstddef>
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

// How AddToCache kept an event.
enum class Kept {
  Stored,  // in the cache
  Held,    // in memory, written by a background writer once the cache takes writes again
};
// The most events held in memory while the cache refuses writes.
inline constexpr size_t kHeldLimit = 1000;

// Stores one event and tells the uploader that the cache may hold news.
// When the cache refuses the write (a full disk, a lock held past the busy
// limit, a read-only folder) the event is held in memory behind any held
// before; while events are held, new ones join them without touching the
// cache. An error (its text a short cause) when the hold is full: the event
// is not kept. Held events are lost only if the process ends first.
core::Result<Kept> AddToCache(const db::ActivityCtx& ctx);
// Events held in memory now.
size_t HeldCount();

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
// events per pause; events are deleted from the cache only once the cloud
// has read their frame (the pong to a ping written after it arrived), so a
// batch cut off by the end of the connection goes out again in a later
// session: only such a batch can reach the cloud twice.
void RunUploader(std::stop_token abortCtx);

// The pause after each batch or failed listing (60 s by default; the
// service scales it with its period unit).
void SetUploadPause(std::chrono::milliseconds pause);
// Test-only: the cache counts as holding nothing new, the pause is back to
// its default and the host name is read again.
void ResetForTest();

}  // namespace activity
