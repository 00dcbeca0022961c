#pragma once
// Seam between the portable request building and the socket work.
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "websocket/connection.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace websocket {

logger::Logger& connLog();

struct DialTarget {
  std::string host;      // name or IP literal, without brackets
  std::string port;      // "443" when the address gave none
  std::string hostPort;  // as written in the address, for the Host header
  std::string target;    // path and query of the upgrade request
};

// Splits "host[:port]" (IPv6 literals in brackets).
core::Result<DialTarget> splitHostPort(const std::string& authority);

// Adds OpenSSL's default file and folder of roots (SSL_CERT_FILE and
// SSL_CERT_DIR name other ones) to a TLS client context.
core::Status loadDefaultRoots(ssl_ctx_st* tls);
// Adds the system's trusted roots: the defaults above, and on Windows the
// machine's ROOT store (tls_roots_<os>.cpp).
core::Status loadSystemRoots(ssl_ctx_st* tls);

// Dials a TLS WebSocket with the given extra upgrade headers.
core::Result<ConnectionPtr> dialWebsocket(const DialTarget& target,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::optional<std::string>& proxy,
                                          const DialSettings& settings, std::stop_token stop);

}  // namespace websocket
