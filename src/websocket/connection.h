#pragma once
// The signed WebSocket connection to the cloud service.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "signature/signature.h"
#include "websocket/connection_interface.h"

namespace websocket {

inline constexpr std::string_view kSignatureHeader = "X-Plenx-Signature";
inline constexpr std::string_view kUserInfoHeader = "X-Plenx-User-Info";
inline constexpr std::string_view kWebsocketPath = "/ws/v1/websocket";

// Client settings. The defaults are the production values; tests shorten them.
struct DialSettings {
  // One deadline over resolve, TCP connect, proxy CONNECT, TLS and upgrade.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
  // With no traffic for half of this a ping goes out; with none for all of it
  // the peer counts as dead and the pending read fails.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Bound on the closing handshake once connected.
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};
  // Largest incoming message accepted. A "user" answer for a whole
  // directory is large (a verifier alone is 512 hex characters: about 8 MB
  // for 10,000 users); one over the limit would end the session and the
  // reconnect would ask again, forever.
  std::size_t readLimit = 64u << 20;
  // A PEM file of certificate authorities trusted besides the system store
  // (the data folder's `cafile` setting); empty: the system store alone.
  std::string caFile;
};

// Builds and signs the upgrade request for "wss://" + domain + kWebsocketPath
// and dials it. The proxy comes from HTTPS_PROXY/https_proxy unless
// NO_PROXY/no_proxy exempts the host. Returns the open connection, or the
// error of the first step that failed (a failed dial also logs "Fail to dial").
// `stop` abandons a dial in progress.
core::Result<ConnectionPtr> GetConnection(const std::string& uuid, const std::string& tenant,
                                          const std::string& domain, const std::string& privateKey,
                                          const DialSettings& settings = {},
                                          std::stop_token stop = {});

// base64 of {"tenant":T,"role":"device","uuid":U}.
core::Result<std::string> getClientInfoHeader(const std::string& uuid, const std::string& tenant);
// base64 of the RSA signature over the request's sign string.
core::Result<std::string> getSignData(const std::string& privateKeyString,
                                      signature::Request& request);

// The proxy address to use for an https target `host` (no port) and `hostPort`,
// from the environment; nullopt for a direct connection.
std::optional<std::string> ProxyForHost(const std::string& host, const std::string& hostPort);

}  // namespace websocket
