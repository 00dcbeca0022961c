#pragma once
// Payload records carried in the `data` of cloud envelopes, and the channel
// names. Records have no behaviour: every field is always written, in the
// order declared; decoding ignores key case and unknown keys, and a value of
// the wrong JSON type fails the whole payload (core/json.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace protocol {

using core::json::F;

// Channel names. deviceMetaKey, deviceStatus and user carry both the agent's
// request and the cloud's answer.
inline constexpr std::string_view kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kChannelDeviceStatus = "deviceStatus";
inline constexpr std::string_view kChannelUser = "user";
inline constexpr std::string_view kChannelUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr std::string_view kChannelNotifyDevice = "notifyDevice";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelError = "error";
inline constexpr std::string_view kChannelDeviceUpgrade = "deviceUpgrade";
inline constexpr std::string_view kChannelSystemInfo = "systemInfo";
inline constexpr std::string_view kChannelSystemStatus = "systemStatus";
inline constexpr std::string_view kChannelDeviceLog = "deviceLog";
inline constexpr std::string_view kChannelLog = "log";

// Values of GetUsers.IDType and UserInfos.IDType.
inline constexpr std::string_view kIDTypeID = "ID";
inline constexpr std::string_view kIDTypeUsername = "Username";

// Text that replaces a secret field in logs.
inline constexpr std::string_view kMaskedValue = "******";

// Agent to cloud on deviceMetaKey: encoded as {}.
struct GetDeviceMetaKey {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

// Agent to cloud on deviceStatus: encoded as {}.
struct GetDeviceStatus {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

struct DeviceMetaKeyMessage {
  std::string Key;
  static constexpr auto JsonFields() { return std::make_tuple(F("key", &DeviceMetaKeyMessage::Key)); }
};

struct DeviceStatusMessage {
  std::string Status;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("status", &DeviceStatusMessage::Status));
  }
};

struct GetSingleUser {
  std::string ID;
  int64_t Version = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &GetSingleUser::ID), F("version", &GetSingleUser::Version));
  }
};

// Agent to cloud on user.
struct GetUsers {
  std::vector<GetSingleUser> Users;
  std::string IDType;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("users", &GetUsers::Users), F("idType", &GetUsers::IDType));
  }
};

struct UserInfo {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  int64_t Version = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("id", &UserInfo::UserID), F("username", &UserInfo::Username),
        F("displayName", &UserInfo::DisplayName), F("hashType", &UserInfo::HashType),
        F("hashMeta", &UserInfo::HashMeta), F("srpVerifier", &UserInfo::SrpVerifier),
        F("srpSalt", &UserInfo::SrpSalt), F("userStatus", &UserInfo::UserStatus),
        F("uid", &UserInfo::UID), F("gid", &UserInfo::GID), F("totpKey", &UserInfo::TOTPKey),
        F("privilege", &UserInfo::Privilege), F("version", &UserInfo::Version));
  }
};

// Cloud to agent on user.
struct UserInfos {
  std::vector<std::string> NotFound;
  std::vector<std::string> Forbidden;
  std::vector<UserInfo> Users;
  std::string IDType;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("notFound", &UserInfos::NotFound),
                           F("forbidden", &UserInfos::Forbidden), F("users", &UserInfos::Users),
                           F("idType", &UserInfos::IDType));
  }
};

// Replaces the hash type, hash parameters, SRP salt, SRP verifier and TOTP
// key of every user by kMaskedValue, so that the record can be logged.
void MaskSensitive(UserInfos& infos);

// A download address as it may be logged: the query (and fragment) and any
// user information before the host replaced by kMaskedValue, since a
// pre-signed address carries its access token there.
std::string MaskUrl(std::string_view url);

struct UserChangeMessage {
  std::string UserID;
  std::string Username;
  std::string Event;
  std::string Meta;
  int64_t Version = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &UserChangeMessage::UserID),
                           F("username", &UserChangeMessage::Username),
                           F("event", &UserChangeMessage::Event),
                           F("meta", &UserChangeMessage::Meta),
                           F("version", &UserChangeMessage::Version));
  }
};

struct GroupChangeMessage {
  std::string Event;
  std::string Meta;
  int64_t Version = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("event", &GroupChangeMessage::Event),
                           F("meta", &GroupChangeMessage::Meta),
                           F("version", &GroupChangeMessage::Version));
  }
};

struct NotifyDeviceMessage {
  std::string Action;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("action", &NotifyDeviceMessage::Action));
  }
};

struct CommandMessage {
  std::string UUID;
  std::string Script;
  std::string Action;
  int64_t Timestamp = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("uuid", &CommandMessage::UUID), F("script", &CommandMessage::Script),
                           F("action", &CommandMessage::Action),
                           F("timestamp", &CommandMessage::Timestamp));
  }
};

// Error codes the agent acts on.
inline constexpr int64_t kErrorCodeDeviceRemoved = 3;
inline constexpr int64_t kErrorCodeDuplicatedUUID = 4;

struct ErrorMessage {
  int64_t Code = 0;
  std::string Message;
  int64_t Timestamp = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("code", &ErrorMessage::Code), F("message", &ErrorMessage::Message),
                           F("timestamp", &ErrorMessage::Timestamp));
  }
};

struct DeviceUpgrade {
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string Url;
  std::string Checksum;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("major", &DeviceUpgrade::Major), F("minor", &DeviceUpgrade::Minor),
                           F("hotfix", &DeviceUpgrade::Hotfix),
                           F("build_number", &DeviceUpgrade::BuildNumber),
                           F("url", &DeviceUpgrade::Url), F("checksum", &DeviceUpgrade::Checksum));
  }
};

struct SystemInfo {
  std::string Platform;
  std::string Hostname;
  std::string AgentVersion;
  std::string AgentAPIVersion;
  std::string CPUBrand;
  int32_t CPUPhysicalCores = 0;
  int32_t CPULogicalCores = 0;
  int64_t Memory = 0;
  std::string UUID;
  std::string SerialNumber;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("platform", &SystemInfo::Platform), F("hostname", &SystemInfo::Hostname),
        F("agentVersion", &SystemInfo::AgentVersion),
        F("agentApiVersion", &SystemInfo::AgentAPIVersion), F("cpuBrand", &SystemInfo::CPUBrand),
        F("cpuPhysicalCores", &SystemInfo::CPUPhysicalCores),
        F("cpuLogicalCores", &SystemInfo::CPULogicalCores), F("memory", &SystemInfo::Memory),
        F("uuid", &SystemInfo::UUID), F("serialNumber", &SystemInfo::SerialNumber),
        F("os", &SystemInfo::OS), F("osVersion", &SystemInfo::OSVersion),
        F("arch", &SystemInfo::Arch));
  }
};

struct SystemStatus {
  int64_t Uptime = 0;
  int64_t StorageTotal = 0;
  int64_t StorageUsage = 0;
  bool DiskEncrypted = false;
  std::string PrimaryIP;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("uptime", &SystemStatus::Uptime),
                           F("storageTotal", &SystemStatus::StorageTotal),
                           F("storageUsage", &SystemStatus::StorageUsage),
                           F("diskEncrypted", &SystemStatus::DiskEncrypted),
                           F("primaryIp", &SystemStatus::PrimaryIP));
  }
};

// One message per log file on deviceLog.
struct DeviceLogMessage {
  std::string File;
  std::vector<std::string> Logs;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("file", &DeviceLogMessage::File), F("logs", &DeviceLogMessage::Logs));
  }
};

struct ActivityMessage {
  std::string Level;
  int64_t Timestamp = 0;  // milliseconds since 1970-01-01 UTC
  std::string Actor;
  std::string Event;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("level", &ActivityMessage::Level),
                           F("timestamp", &ActivityMessage::Timestamp),
                           F("actor", &ActivityMessage::Actor), F("event", &ActivityMessage::Event));
  }
};

// The payload of channel log: a JSON array at the top of `data`.
using ActivityMessages = std::vector<ActivityMessage>;

// Not a channel payload: base64 of its JSON travels in the connection
// request's user-info header.
struct WebsocketClientInfo {
  std::string Company;
  std::string Role;
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("tenant", &WebsocketClientInfo::Company),
                           F("role", &WebsocketClientInfo::Role),
                           F("uuid", &WebsocketClientInfo::ID));
  }
};

inline constexpr std::string_view kRoleDevice = "device";

}  // namespace protocol
