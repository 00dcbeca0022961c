#pragma once
// Request signing shared by the device and the cloud side: a canonical sign
// string of a request and an RSA PKCS#1 v1.5 / SHA-256 signature over it.
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/error.h"

namespace signature {

// Header naming the fields that a sign string is built from.
inline constexpr std::string_view kSignHeadersHeader = "X-Plenx-Sign-Headers";

// The part of an HTTP request that signing looks at. The body is a one-shot
// stream like a network body: reading it drains it, so getBody puts an equal
// body back for whoever sends the request afterwards.
struct Request {
  std::string method;
  std::string scheme;
  std::string host;      // host name, with ":port" when the address gave one
  std::string path;      // escaped path as written in the address
  std::string rawQuery;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<std::istream> body;  // null: no body

  // First value of header `name`, compared without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
  void AddHeader(std::string name, std::string value);
};

// Builds a request for an absolute address such as "wss://host:8443/p?q=1".
// Fails on addresses that do not form a valid request (no scheme or host,
// white space or control characters, a port that is not a number).
core::Result<Request> NewRequest(std::string method, std::string_view url,
                                 std::optional<std::string> body = std::nullopt);

using Resolver = std::function<core::Result<std::string>(std::string_view field, Request& req)>;

core::Result<std::string> GetSignString(Request& req, const Resolver& resolver);
core::Result<std::string> GetSignFieldValueDefault(std::string_view field, Request& req);

// `privateKeyString`: base64 of a PKCS#1 DER RSA private key.
core::Result<core::Bytes> RsaSignWithSha256(std::string_view privateKeyString,
                                            std::span<const uint8_t> data);
// The counterpart used by the cloud side: `publicKeyPem` is a PEM public key
// (SubjectPublicKeyInfo or PKCS#1). Ok only for a valid signature.
core::Status RsaVerifyWithSha256(std::string_view publicKeyPem, std::span<const uint8_t> data,
                                 std::span<const uint8_t> sig);

// A Unicode letter, a Unicode number or '-'.
bool IsValid(char32_t c);
// Separators of the sign-header list: everything but IsValid and parentheses.
bool isInvalidSignHeaderRune(char32_t c);
// Whole body as text; an equal body is put back on the request.
core::Result<std::string> getBody(Request& req);

}  // namespace signature
