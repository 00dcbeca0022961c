/*
 * Splits an absolute address into a request, derives one canonical string from a request, and
 * makes or checks RSA signatures over bytes the caller supplies. GetSignString takes the field
 * names from the sign-headers header, sends parenthesised ones to the caller's resolver and looks
 * the others up as headers. Signer and verifier must arrive at the same bytes, so field order,
 * spaces and empty fields all count. Reading the body drains its stream, so getBody installs an
 * equal one and the request can still be sent after signing.
 */
#include "signature/signature.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/wipe.h"

namespace signature {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, DecoderFree>;

// Drains OpenSSL's error queue into one error value.
core::Error opensslError(std::string_view what) {
  // ERR_get_error takes the oldest entry, and only that one reaches the text. The rest are cleared
  // below so that a later failure does not report them as its own.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return core::Error(std::move(text));
}

// `structure` "type-specific" is PKCS#1 for RSA; nullptr accepts any form.
core::Result<PkeyPtr> decodeKey(std::span<const uint8_t> data, const char* format,
                                const char* structure, int selection) {
  // The decoder context keeps the address of this pointer and fills it during the decode, so it
  // must outlive that call.
  EVP_PKEY* raw = nullptr;
  DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, format, structure, "RSA", selection,
                                                nullptr, nullptr));
  if (!dctx) return core::Fail(opensslError("no RSA decoder"));
  const unsigned char* p = data.data();
  size_t len = data.size();
  // The call moves p forward and reduces len by what it consumed; the trailing-data check relies
  // on that.
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || raw == nullptr) {
    // A failed decode may still have set the pointer; freeing null does nothing.
    EVP_PKEY_free(raw);
    return core::Fail(opensslError("asn1: structure error: not an RSA private key"));
  }
  // Ownership is taken before the length check, so that error return frees the key as well.
  PkeyPtr key(raw);
  // Trailing bytes after the key mean the input was something else.
  if (len != 0) return core::Fail(core::Error("asn1: syntax error: trailing data"));
  return key;
}

// The unsigned parameter matters: as negative signed chars, bytes from 0x80 up would count as
// controls.
bool isSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

// An absent header gives nullopt, while a present but empty one gives an empty string.
// GetSignString treats both alike.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

// Appends without replacing, so after a second add of the same name Header still returns the
// earlier value.
void Request::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

core::Result<Request> NewRequest(std::string method, std::string_view url,
                                 std::optional<std::string> body) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return isSpaceOrControl(c); }))
    return core::Fail(core::Errorf("parse \"{}\": invalid character in URL", url));
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return core::Fail(core::Errorf("parse \"{}\": missing protocol scheme", url));
  Request req;
  req.method = method.empty() ? "GET" : std::move(method);
  req.scheme = std::string(url.substr(0, sep));
  for (char c : req.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return core::Fail(core::Errorf("parse \"{}\": first path segment in URL cannot contain colon", url));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // substr with npos as its start would throw, so an address that ends after the host is handled
  // apart.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return core::Fail(core::Errorf("parse \"{}\": user information is not accepted", url));
  if (authority.empty()) return core::Fail(core::Errorf("parse \"{}\": missing host", url));
  // A port, when given, is digits only.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return core::Fail(core::Errorf("parse \"{}\": invalid port \"{}\" after host", url, authority.substr(colon)));
  }
  req.host = std::string(authority);
  // The fragment goes first, so a "?" inside it is not taken for the start of a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  req.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
  // An empty string still creates a stream; only nullopt leaves the body null.
  if (body) req.body = std::make_unique<std::istringstream>(std::move(*body));
  return req;
}

bool IsValid(char32_t c) {
  if (c == U'-') return true;
  auto cp = static_cast<UChar32>(c);
  if (u_isalpha(cp)) return true;
  auto t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool isInvalidSignHeaderRune(char32_t c) {
  if (c == U'(' || c == U')') return false;
  return !IsValid(c);
}

core::Result<std::string> getBody(Request& req) {
  if (!req.body) return std::string();
  std::string text{std::istreambuf_iterator<char>(*req.body), std::istreambuf_iterator<char>()};
  if (req.body->bad()) return core::Fail(core::Error("read request body failed"));
  // The stream was just read to its end, so a fresh one over the same text takes its place for the
  // next reader.
  req.body = std::make_unique<std::istringstream>(text);
  return text;
}

// Resolves the parenthesised names. The request is not const because "(body)" replaces the stream.
// Any other name is an error, so a misspelt field cannot silently vanish from the signed text.
core::Result<std::string> GetSignFieldValueDefault(std::string_view field, Request& req) {
  if (field == "(method)") return req.method;
  if (field == "(path)") {
    // An empty path becomes "/", so an empty path with query "a=1" yields "/?a=1".
    std::string uri = req.path.empty() ? "/" : req.path;
    if (!req.rawQuery.empty()) uri += "?" + req.rawQuery;
    return uri;
  }
  if (field == "(host)") return req.host;
  if (field == "(body)") return getBody(req);
  return core::Fail(core::Errorf("Bad field {}", field));
}

core::Result<std::string> GetSignString(Request& req, const Resolver& resolver) {
  auto list = req.Header(kSignHeadersHeader).value_or("");
  if (list.empty()) {
    auto body = getBody(req);
    if (!body) return core::Fail(body.error());
    // Without a field list the four parts are joined as they stand, empty ones included: GET on
    // "/p" without query or body gives "GET /p" followed by two spaces. The path is not defaulted
    // to "/" here.
    return req.method + " " + req.path + " " + req.rawQuery + " " + *body;
  }

  // Split at separator runes; invalid UTF-8 counts as a separator.
  std::vector<std::string> names;
  std::string cur;
  const auto* s = reinterpret_cast<const uint8_t*>(list.data());
  int32_t len = static_cast<int32_t>(list.size());
  // U8_NEXT advances i past the whole character and sets c negative on malformed input.
  // "(method),X-Date" yields "(method)" and "X-Date", whereas "X_Date" splits in two because "_"
  // is a separator.
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || isInvalidSignHeaderRune(static_cast<char32_t>(c))) {
      if (!cur.empty()) names.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(list, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  if (!cur.empty()) names.push_back(std::move(cur));

  std::string out;
  for (const auto& name : names) {
    if (name.front() == '(') {
      auto v = resolver(name, req);
      if (!v) return core::Fail(v.error());
      out += *v;
    } else {
      // A missing header adds nothing but keeps its space, so its absence shows in the string:
      // "(method) X-A (host)" without X-A gives "GET", two spaces, then the host.
      out += req.Header(name).value_or("");
    }
    out += ' ';
  }
  // Each name adds at least a space, so this is empty only when the list held separators alone.
  // Past this point pop_back has a trailing space to remove.
  if (out.empty())
    return core::Fail(core::Errorf("No available field in {}: {}", kSignHeadersHeader, list));
  out.pop_back();
  return out;
}

core::Result<core::Bytes> RsaSignWithSha256(std::string_view privateKeyString,
                                            std::span<const uint8_t> data) {
  auto der = core::Base64Decode(privateKeyString);
  if (!der) return core::Fail(core::Wrapf("private key decode error: {}", der.error()));
  // Placed right after the decode so that the error returns below are covered too.
  core::WipeOnExit wipeDer(*der);
  auto key = decodeKey(*der, "DER", "type-specific", EVP_PKEY_KEYPAIR);
  if (!key) return core::Fail(core::Wrapf("ParsePKCS1PrivateKey err: {}", key.error()));

  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t sigLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sigLen, data.data(), data.size()) != 1) {
    auto e = opensslError("rsa sign");
    return core::Fail(core::Wrapf("Error from signing:: {}", e));
  }
  core::Bytes sig(sigLen);
  if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, data.data(), data.size()) != 1) {
    auto e = opensslError("rsa sign");
    return core::Fail(core::Wrapf("Error from signing:: {}", e));
  }
  // The second call stores the length actually written, which may be below that maximum.
  sig.resize(sigLen);
  return sig;
}

core::Status RsaVerifyWithSha256(std::string_view publicKeyPem, std::span<const uint8_t> data,
                                 std::span<const uint8_t> sig) {
  auto key = decodeKey({reinterpret_cast<const uint8_t*>(publicKeyPem.data()), publicKeyPem.size()},
                       "PEM", nullptr, EVP_PKEY_PUBLIC_KEY);
  if (!key) return core::Fail(core::Wrapf("parse public key: {}", key.error()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1)
    return core::Fail(opensslError("rsa verify init"));
  // A mismatch returns 0 and other failures may be negative, so only exactly 1 counts as valid.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1) {
    // A failed check can leave entries in OpenSSL's queue, which a later opensslError on this
    // thread would otherwise report.
    ERR_clear_error();
    return core::Fail(core::Error("crypto/rsa: verification error"));
  }
  return core::Ok();
}

}  // namespace signature
