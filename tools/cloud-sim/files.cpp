/*
 * Keeps published files in memory under their names and plays back, for a download request, the
 * server behaviour chosen when the file was published. Offer checks the request, loads and
 * optionally signs the content, builds the upgrade payload and stores the entry last. Serve later
 * looks the entry up by the name in the request target and either answers in full, paces the bytes
 * itself or stalls. The entry's download count is raised by Serve, carried over by Offer on
 * republishing and reported by Listing.
 */
#include "files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fstream>
#include <iterator>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace cloudsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the digest's real size, 16 bytes for MD5, so the loop yields 32
  // lowercase hex digits.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A value of another JSON type counts as absent: {"major": 2} gives the fallback, {"major": "2"}
// gives "2". The contains test has to come first because reading a missing key of a const Json is
// undefined.
std::string str(const Json& body, const char* key, std::string fallback = "") {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : fallback;
}

// A detached signature as a publisher makes it: Ed25519 over the data, or
// RSA PKCS#1 v1.5 over its SHA-256.
core::Result<std::string> sign(const std::string& keyPath, const std::string& data) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(keyPath.c_str(), "r"), &std::fclose);
  if (!f) return core::Fail(core::Errorf("cannot read '{}'", keyPath));
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                     &EVP_PKEY_free);
  if (!key) return core::Fail(core::Errorf("'{}' holds no private key", keyPath));
  // OpenSSL takes no separate digest for Ed25519, which hashes internally, so the digest must be
  // null there. Other key types sign a SHA-256 hash.
  const EVP_MD* md = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first EVP_DigestSign has no output buffer and just reports the room needed. The one-shot
  // call is used because Ed25519 does not support signing in several updates.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    return core::Fail("signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
    return core::Fail("signing failed");
  // The length asked for beforehand is an upper bound for some key types; the second call stores
  // the true one.
  sig.resize(len);
  return sig;
}

}  // namespace

// Nothing is stored until all checks and the signing have succeeded, so a refused offer leaves an
// earlier file of that name as it was.
core::Result<Json> Files::Offer(const Json& body, const std::string& base) {
  if (!body.is_object()) return core::Fail("need a JSON object");
  const std::string name = str(body, "name", "agent.deb");
  // These characters would change how the address is split or decoded. Serve takes the name from
  // the raw target, without percent-decoding, so the name must appear there unchanged.
  if (name.empty() || name.find_first_of("/?#%") != std::string::npos)
    return core::Fail(core::Errorf("bad file name '{}'", name));
  PublishedFile f;
  // A "path" wins over "content" when both are given. The file is read here once, so later changes
  // on disk are not served until it is published again.
  if (body.contains("path")) {
    std::ifstream in(str(body, "path"), std::ios::binary);
    if (!in) return core::Fail(core::Errorf("cannot read '{}'", str(body, "path")));
    f.content.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    f.content = str(body, "content");
  }
  const std::string serving = str(body, "serving", "whole");
  if (serving == "missing") f.serving = Serving::Missing;
  else if (serving == "stall") f.serving = Serving::Stall;
  else if (serving == "slow") f.serving = Serving::Slow;
  else if (serving == "chunked") f.serving = Serving::Chunked;
  else if (serving == "redirect") f.serving = Serving::Redirect;
  else if (serving != "whole") return core::Fail(core::Errorf("unknown serving '{}'", serving));
  // A rate of 0 or less becomes 1; a missing or non-integer one leaves the default.
  if (body.contains("rate") && body["rate"].is_number_integer()) f.rate = std::max(1, body["rate"].get<int>());
  f.location = str(body, "location");
  if (const std::string key = str(body, "signing_key"); !key.empty()) {
    // The mere presence of "signed_content" decides, even when it is empty. Signing other data
    // than the content gives a signature that does not match the file.
    auto sig = sign(key, body.contains("signed_content") ? str(body, "signed_content") : f.content);
    if (!sig) return core::Fail(sig.error());
    f.signature = std::move(*sig);
  }
  // The count belongs to the name: a file fetched 3 times and then replaced goes on from 3.
  if (auto old = files_.find(name); old != files_.end()) f.downloads = old->second.downloads;

  std::string url = base + std::string(kFilesPrefix) + name;
  if (const std::string scheme = str(body, "scheme"); !scheme.empty())
    url = scheme + url.substr(url.find("://"));
  if (const std::string q = str(body, "query"); !q.empty()) url += "?" + q;
  Json offer;
  offer["major"] = str(body, "major", "1");
  offer["minor"] = str(body, "minor", "0");
  offer["hotfix"] = str(body, "hotfix", "0");
  offer["build_number"] = str(body, "build_number", "00165");
  offer["url"] = url;
  // A given checksum is passed on without comparison with the content. The default is computed
  // here, before the content is moved into the map.
  offer["checksum"] = str(body, "checksum", md5Hex(f.content));
  files_[name] = std::move(f);
  return offer;
}

// The MD5 is worked out anew from the stored content, so it can differ from a checksum that was
// set by hand in the offer.
Json Files::Listing() const {
  Json out = Json::object();
  for (const auto& [name, f] : files_) out[name] = Json{{"downloads", f.downloads}, {"md5", md5Hex(f.content)}};
  return out;
}

// The target must begin with kFilesPrefix, since its length is cut off unchecked. The request and
// stream are references, so the caller has to await this coroutine to its end.
asio::awaitable<void> Files::Serve(beast::ssl_stream<beast::tcp_stream>& stream,
                                   const http::request<http::string_body>& req) {
  beast::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  std::string target(req.target());
  // For "/files/a.deb?x=1" the '?' is at 12 and the prefix is 7 long, which leaves 5 characters,
  // "a.deb". Without a '?' the count is huge and substr stops at the end of the string.
  const std::string name = target.substr(kFilesPrefix.size(), target.find('?') - kFilesPrefix.size());
  auto it = files_.find(name);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(false);
  // A file published under the full ".sig" name takes precedence over the derived signature.
  if (it == files_.end() && name.ends_with(".sig")) {
    // A signature next to a published file, when it has one.
    auto signedFile = files_.find(name.substr(0, name.size() - 4));
    // Fetching a signature does not raise the file's download count. If there is none, the request
    // falls through to the 404 below.
    if (signedFile != files_.end() && !signedFile->second.signature.empty() && req.method() == http::verb::get) {
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = signedFile->second.signature;
      res.prepare_payload();
      co_await http::async_write(stream, res, tok);
      co_return;
    }
  }
  if (it == files_.end() || it->second.serving == Serving::Missing ||
      req.method() != http::verb::get) {
    // Requests for a known name count even when answered with 404, so a test can see that the
    // client tried.
    if (it != files_.end()) ++it->second.downloads;
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/html");
    res.body() = "<html><body><h1>404 Not Found</h1></body></html>\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, tok);
    co_return;
  }
  PublishedFile& f = it->second;
  ++f.downloads;
  // The caller's connection deadline would otherwise cut off slow and stalled transfers.
  beast::get_lowest_layer(stream).expires_never();
  if (f.serving == Serving::Whole) {
    res.set(http::field::content_type, "application/vnd.debian.binary-package");
    res.body() = f.content;
    res.prepare_payload();
    co_await http::async_write(stream, res, tok);
    co_return;
  }
  if (f.serving == Serving::Redirect) {
    res.result(http::status::found);
    res.set(http::field::location, f.location);
    res.prepare_payload();
    co_await http::async_write(stream, res, tok);
    co_return;
  }
  if (f.serving == Serving::Slow || f.serving == Serving::Chunked) {
    // Copies: the file may be published again while this runs.
    const std::string content = f.content;
    const bool chunked = f.serving == Serving::Chunked;
    const int rate = f.rate;
    const std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", content.size());
    co_await asio::async_write(stream, asio::buffer(head), tok);
    // Slow: a tenth of the rate every 100 ms.
    const size_t piece = chunked ? 64 * 1024 : std::max<size_t>(1, static_cast<size_t>(rate) / 10);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (size_t at = 0; at < content.size() && !ec; at += piece) {
      const std::string part = content.substr(at, piece);
      // A chunk is its size in hex, a line break, the data and another line break; a full 64 KiB
      // piece starts with "10000". The loop never makes an empty piece, which would end the body
      // early.
      const std::string out = chunked ? fmt::format("{:x}\r\n{}\r\n", part.size(), part) : part;
      co_await asio::async_write(stream, asio::buffer(out), tok);
      if (!chunked) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(tok);
      }
    }
    // The zero-size chunk marks the end of the body. It is a std::string because a buffer over the
    // bare literal would also send its closing NUL.
    if (chunked && !ec) co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), tok);
    co_return;
  }
  // A stalled server: the promised length never arrives; the connection is
  // held until the client gives up.
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.debian.binary-package\r\n"
      "Content-Length: {}\r\n\r\n",
      f.content.size() + 1000000);
  const std::string start = head + f.content.substr(0, 16);
  co_await asio::async_write(stream, asio::buffer(start), tok);
  // Reading is how the client's departure is noticed: whatever it sends is dropped, and an error
  // or end of stream ends the loop.
  char sink[256];
  while (!ec) co_await stream.async_read_some(asio::buffer(sink), tok);
}

}  // namespace cloudsim
