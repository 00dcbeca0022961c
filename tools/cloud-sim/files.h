#pragma once
// Files the simulated cloud offers for download over HTTPS, on the device
// listener under /files/NAME, and the upgrade offer that points at one.
#include <map>
#include <string>
#include <utility>  // Asio's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/error.h"
#include "directory.h"

namespace cloudsim {

inline constexpr std::string_view kFilesPrefix = "/files/";

// How a published file is served.
enum class Serving {
  Whole,    // 200 and the content
  Missing,  // 404 with an error page
  Stall,    // headers and a few bytes, then nothing until the client leaves
  Slow,     // the content at `rate` bytes a second
  Chunked,  // the content in chunks, with no length announced
  Redirect, // 302 to `location`
};

struct PublishedFile {
  std::string content;
  Serving serving = Serving::Whole;
  int rate = 2048;
  std::string location;
  // NAME.sig serves this when set: a detached signature of the content.
  std::string signature;
  int downloads = 0;  // requests answered, whatever the serving
};

class Files {
 public:
  // POST /upgrade: publishes a file and builds the "deviceUpgrade" payload
  // for it. `body`: {"name", "path" | "content", "serving" ("whole",
  // "missing", "stall", "slow" at "rate" bytes/s, "chunked", "redirect" to
  // "location"), "build_number", "major", "minor", "hotfix", "checksum"
  // (default: the content's MD5), "query" (appended to the address),
  // "scheme" (replaces "https" in the address), "signing_key" (a PEM
  // private key: NAME.sig is served, signed over "signed_content" when
  // given, else over the content)}. `base` is "https://host:port".
  core::Result<Json> Offer(const Json& body, const std::string& base);
  // GET /files: {"NAME": {"downloads": N, "md5": ...}}.
  Json Listing() const;

  // Answers one request whose target begins with kFilesPrefix.
  boost::asio::awaitable<void> Serve(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                                     const boost::beast::http::request<boost::beast::http::string_body>& req);

 private:
  std::map<std::string, PublishedFile> files_;
};

}  // namespace cloudsim
