/*
 * Checks the path from an address to a verified signature. NewRequest builds a request,
 * GetSignString turns it into text by asking a resolver for each named field, and
 * RsaSignWithSha256 signs such text. The table fixes the exact sign strings, blanks included,
 * since signer and verifier must build the same bytes. Further tests cover the body that signing
 * must leave readable, the characters that separate field names, and the errors for bad addresses
 * and keys. The RSA success and key error tests share one key pair, made on first use.
 */
#include "signature/signature.h"

#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "test_support/rsa_key.h"
#include "test_support/test_support.h"

namespace signature {
namespace {

// signHeaders tells two cases apart: nullptr adds no list header, while "" adds one with an empty
// value. Both must lead to the default form.
struct SignCase {
  const char* name;
  const char* method;
  const char* url;
  const char* signHeaders;  // nullptr: header absent
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string want;  // sign string, or the error text when wantError
  bool wantError = false;
};

TEST(GetSignString, Table) {
  // The default form joins method, path, query and body with single blanks and keeps the blank of
  // an empty part, so a GET without query and body ends in two. A named (path) differs: it
  // includes the query, as in "/a?b=1". A missing header also leaves an empty part, hence "GET
  // GET" with two blanks.
  const std::vector<SignCase> cases = {
      {"connection request ends in two blanks", "GET", "wss://cloud.example:8443/ws/v1/websocket",
       nullptr, {}, std::nullopt, "GET /ws/v1/websocket  "},
      {"empty list header counts as absent", "GET", "wss://h/ws/v1/websocket", "", {}, std::nullopt,
       "GET /ws/v1/websocket  "},
      {"default form carries query and body", "POST", "https://h/a/b?x=1&y=2", nullptr, {},
       std::string("{\"k\":1}"), "POST /a/b x=1&y=2 {\"k\":1}"},
      {"named fields, header looked up case-insensitively", "GET", "https://h/a?b=1",
       "(method) (path) X-Date", {{"x-date", "d"}}, std::nullopt, "GET /a?b=1 d"},
      {"runs of separators split like one", "GET", "https://h/a", ";;(method);, ,(host);;",
       {}, std::nullopt, "GET h"},
      {"host keeps its port", "GET", "https://h:8443/a", "(host)", {}, std::nullopt, "h:8443"},
      {"empty path signs as slash", "GET", "https://h", "(path)", {}, std::nullopt, "/"},
      {"missing header gives empty value", "GET", "https://h/a", "(method) X-Missing (method)",
       {}, std::nullopt, "GET  GET"},
      {"body field", "PUT", "https://h/a", "(body)", {}, std::string("payload"), "payload"},
      {"unicode letters and digits form names", "GET", "https://h/a", "Zeit\xC3\xA4\xD9\xA3;x",
       {{"ZEIT\xC3\xA4\xD9\xA3", "v"}, {"X", "w"}}, std::nullopt, "v w"},
      {"no field in list", "GET", "https://h/a", ";;", {}, std::nullopt,
       "No available field in X-Plenx-Sign-Headers: ;;", true},
      {"unknown pseudo-field", "GET", "https://h/a", "(method) (date)", {}, std::nullopt,
       "Bad field (date)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = NewRequest(c.method, c.url, c.body);
    ASSERT_TRUE(req) << req.error().Message();
    // Added in lower case on purpose, so every case with a list also checks that the list header
    // is found regardless of letter case.
    if (c.signHeaders) req->AddHeader("x-plenx-sign-headers", c.signHeaders);
    for (const auto& [k, v] : c.headers) req->AddHeader(k, v);
    auto got = GetSignString(*req, GetSignFieldValueDefault);
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Two fields are listed and the resolver fails on each. One call and the message for (a) show that
// (b) was never asked for.
TEST(GetSignString, ResolverErrorStopsAtOnce) {
  auto req = NewRequest("GET", "https://h/a");
  ASSERT_TRUE(req);
  req->AddHeader("X-Plenx-Sign-Headers", "(a) (b)");
  int calls = 0;
  auto got = GetSignString(*req, [&](std::string_view f, Request&) -> core::Result<std::string> {
    ++calls;
    return core::Fail(core::Errorf("no {}", f));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no (a)");
  EXPECT_EQ(calls, 1);
}

TEST(GetBody, SigningLeavesBodyReadable) {
  // Both lists read the body: the empty one through the default form, the other through the named
  // field.
  for (const char* list : {"", "(body)"}) {
    auto req = NewRequest("POST", "https://h/a", std::string("hello body"));
    ASSERT_TRUE(req);
    req->AddHeader("X-Plenx-Sign-Headers", list);
    ASSERT_TRUE(GetSignString(*req, GetSignFieldValueDefault));
    // Reads the stream as a sender would after signing. Had getBody not put an equal body back,
    // this would be empty.
    std::string sent{std::istreambuf_iterator<char>(*req->body), std::istreambuf_iterator<char>()};
    EXPECT_EQ(sent, "hello body") << "list '" << list << "'";
  }
  auto noBody = NewRequest("GET", "https://h/a");
  ASSERT_TRUE(noBody);
  // A null body reads as empty text and is not an error.
  EXPECT_EQ(getBody(*noBody).value(), "");
}

TEST(NewRequest, RejectsAddressesThatFormNoRequest) {
  // In order: a blank in the host, a port that is no number, no scheme, an empty host, a control
  // character in the path, and an empty scheme.
  for (const char* url : {"wss://bad host/ws", "wss://h:port/ws", "no-scheme/ws", "wss:///ws",
                          "wss://h/\x01", "://h/ws"}) {
    EXPECT_FALSE(NewRequest("GET", url)) << url;
  }
  // The colons inside the brackets belong to the IPv6 address; only the one after "]" starts the
  // port. The brackets stay in host.
  auto ok = NewRequest("GET", "wss://[::1]:8443/ws/v1/websocket");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "[::1]:8443");
}

TEST(SignHeaderRunes, Classes) {
  EXPECT_TRUE(IsValid(U'a'));
  EXPECT_TRUE(IsValid(U'\u00e4'));  // letter outside ASCII
  EXPECT_TRUE(IsValid(U'\u0663'));  // Arabic-Indic digit
  EXPECT_TRUE(IsValid(U'\u00bd'));  // other number
  EXPECT_TRUE(IsValid(U'-'));
  // An underscore is neither valid nor a parenthesis, so it separates names: "X_Date" in a list
  // would be read as the two fields X and Date.
  EXPECT_FALSE(IsValid(U'_'));
  EXPECT_FALSE(IsValid(U'('));
  // Parentheses are not valid name characters, yet they do not separate either. That keeps
  // "(method)" together as one field.
  EXPECT_FALSE(isInvalidSignHeaderRune(U'('));
  EXPECT_FALSE(isInvalidSignHeaderRune(U')'));
  EXPECT_TRUE(isInvalidSignHeaderRune(U' '));
  EXPECT_TRUE(isInvalidSignHeaderRune(U';'));
  EXPECT_FALSE(isInvalidSignHeaderRune(U'x'));
}

// One key for the binary: generating 2048-bit keys is slow.
const testsupport::RsaKey& Key() {
  static const testsupport::RsaKey key = testsupport::NewRsaKey();
  return key;
}

TEST(RsaSignWithSha256, SignsAndVerifies) {
  // The two closing blanks stand before the empty query and the empty body, so they are part of
  // what is signed.
  const std::string text = "GET /ws/v1/websocket  ";
  auto data = core::AsBytes(text);
  auto sig = RsaSignWithSha256(Key().privateDerB64, data);
  ASSERT_TRUE(sig) << sig.error().Message();
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(RsaVerifyWithSha256(Key().publicPem, data, *sig));
  // PKCS#1 v1.5 is deterministic; a trimmed sign string does not verify.
  EXPECT_EQ(*sig, RsaSignWithSha256(Key().privateDerB64, data).value());
  auto trimmed = core::AsBytes("GET /ws/v1/websocket");
  EXPECT_FALSE(RsaVerifyWithSha256(Key().publicPem, trimmed, *sig));
}

// The key passes two stages, base64 decoding and then PKCS#1 parsing, and each has its own message
// prefix. The tests rely on the prefix only, as the rest comes from the underlying error.
TEST(RsaSignWithSha256, KeyErrors) {
  auto data = core::AsBytes("x");
  // PEM with marker lines is not base64.
  auto pem = RsaSignWithSha256(Key().privatePem, data);
  ASSERT_FALSE(pem);
  EXPECT_TRUE(pem.error().Message().starts_with("private key decode error: ")) << pem.error().Message();
  EXPECT_NE(pem.error().Cause(), nullptr);

  // Valid base64 of plain text gets through the decoding and fails only in the parsing stage.
  auto notRsa = RsaSignWithSha256(core::Base64Encode("not a key at all"), data);
  ASSERT_FALSE(notRsa);
  EXPECT_TRUE(notRsa.error().Message().starts_with("ParsePKCS1PrivateKey err: ")) << notRsa.error().Message();

}

}  // namespace
}  // namespace signature
