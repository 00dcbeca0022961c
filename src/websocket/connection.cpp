/*
 * Builds a signed WebSocket upgrade request and hands it to the dialer, and chooses whether the
 * dial goes through a proxy. GetConnection drives the sequence: it parses the address, splits host
 * from port, signs the request, encodes the client identity, looks up the proxy and dials last.
 * Each step returns its error at once, so a bad address or key is reported before any socket is
 * opened. The functions share no mutable state of their own; their settings come from the
 * arguments and the environment.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/base64.h"
#include "core/env.h"
#include "core/json.h"
#include "core/text.h"
#include "protocol/protocol.h"
#include "websocket/connection.h"
#include "websocket/connection_internal.h"

namespace websocket {

PLENX_COMPONENT_LOGGER(connLog, "lib_websocket")

namespace {

// The inner lookup runs first and its result is the fallback for the upper-case name, so the
// upper-case variable wins when both have a value.
std::string envFirst(const char* upper, const char* lowerName) {
  return core::EnvOr(upper, core::EnvOr(lowerName, ""));
}

// One NO_PROXY entry: "*", a host or domain (".x" or "x" also covers its
// sub-domains), optionally with ":port".
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = core::AsciiLower(core::Trim(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string entryHost = entry;
  // Only a single colon outside brackets marks a port: "example.com:8443" is split, while a bare
  // "::1" has several colons and stays whole as a host.
  if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                      entry.find(':') == colon) {
    if (entry.substr(colon + 1) != port) return false;
    entryHost = entry.substr(0, colon);
  }
  if (entryHost.size() > 1 && entryHost.front() == '[' && entryHost.back() == ']')
    entryHost = entryHost.substr(1, entryHost.size() - 2);
  if (!entryHost.empty() && entryHost.front() == '.') entryHost.erase(0, 1);
  if (entryHost.starts_with("*.")) entryHost.erase(0, 2);
  if (host == entryHost) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return host.size() > entryHost.size() && host.ends_with(entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

}  // namespace

core::Result<DialTarget> splitHostPort(const std::string& authority) {
  DialTarget t;
  t.hostPort = authority;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return core::Fail(core::Errorf("missing ']' in host \"{}\"", authority));
    // For "[::1]:8443" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port starts at index 6.
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return core::Fail(core::Errorf("invalid host \"{}\"", authority));
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    t.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  // A trailing colon with nothing after it, as in "host:", also gets the default port.
  t.port = port.empty() ? "443" : port;
  if (t.host.empty()) return core::Fail(core::Errorf("missing host in \"{}\"", authority));
  return t;
}

// The proxy value is returned unparsed; dialWebsocket parses it, so a malformed one surfaces as a
// dial error.
std::optional<std::string> ProxyForHost(const std::string& host, const std::string& hostPort) {
  std::string proxy = envFirst("HTTPS_PROXY", "https_proxy");
  if (proxy.empty()) return std::nullopt;
  std::string noProxy = envFirst("NO_PROXY", "no_proxy");
  auto split = splitHostPort(hostPort);
  std::string port = split ? split->port : "443";
  // noProxyMatches lowers only the entry, so the host has to be lowered here for the comparison to
  // ignore case.
  std::string h = core::AsciiLower(host);
  size_t start = 0;
  // With "<=", an empty list or a trailing comma yields one last empty entry, which noProxyMatches
  // rejects.
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    auto entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (noProxyMatches(entry, h, port)) return std::nullopt;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return proxy;
}

core::Result<std::string> getClientInfoHeader(const std::string& uuid, const std::string& tenant) {
  // The fields are initialised by position, so this order must follow the struct's declaration.
  protocol::WebsocketClientInfo info{tenant, std::string(protocol::kRoleDevice), uuid};
  std::string json = core::json::Encode(info);
  std::string header = core::Base64Encode(json);
  LOG_DEBUG(connLog(), "Connection Info '{}'", header);
  return header;
}

core::Result<std::string> getSignData(const std::string& privateKeyString,
                                      signature::Request& request) {
  auto text = signature::GetSignString(request, signature::GetSignFieldValueDefault);
  if (!text) return core::Fail(text.error());
  auto sig = signature::RsaSignWithSha256(privateKeyString, core::AsBytes(*text));
  if (!sig) return core::Fail(sig.error());
  // The signature is raw binary and needs a text form to travel in a header.
  return core::Base64Encode(*sig);
}

core::Result<ConnectionPtr> GetConnection(const std::string& uuid, const std::string& tenant,
                                          const std::string& domain, const std::string& privateKey,
                                          const DialSettings& settings, std::stop_token stop) {
  std::string serverAddr = "wss://" + domain + std::string(kWebsocketPath);
  LOG_INFO(connLog(), "serverAddr is '{}'", logger::Outside(serverAddr));

  auto request = signature::NewRequest("GET", serverAddr);
  if (!request) return core::Fail(request.error());
  auto target = splitHostPort(request->host);
  if (!target) return core::Fail(target.error());
  // The request line needs a non-empty path, and rawQuery comes without its "?", which is put back
  // here.
  target->target = request->path.empty() ? "/" : request->path;
  if (!request->rawQuery.empty()) target->target += "?" + request->rawQuery;

  auto sign = getSignData(privateKey, *request);
  if (!sign) return core::Fail(sign.error());
  auto info = getClientInfoHeader(uuid, tenant);
  if (!info) return core::Fail(info.error());

  std::vector<std::pair<std::string, std::string>> headers = {
      {std::string(kSignatureHeader), *sign},
      {std::string(kUserInfoHeader), *info},
  };
  auto conn = dialWebsocket(*target, headers, ProxyForHost(target->host, target->hostPort),
                            settings, stop);
  if (!conn) {
    LOG_WARN(connLog(), "Fail to dial");
    return core::Fail(conn.error());
  }
  return conn;
}

}  // namespace websocket
