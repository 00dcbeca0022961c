#include "files.h"

#include <openssl/evp.h>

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
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string str(const Json& body, const char* key, std::string fallback = "") {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : fallback;
}

}  // namespace

core::Result<Json> Files::Offer(const Json& body, const std::string& base) {
  if (!body.is_object()) return core::Fail("need a JSON object");
  const std::string name = str(body, "name", "agent.deb");
  if (name.empty() || name.find_first_of("/?#%") != std::string::npos)
    return core::Fail(core::Errorf("bad file name '{}'", name));
  PublishedFile f;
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
  else if (serving != "whole") return core::Fail(core::Errorf("unknown serving '{}'", serving));
  if (auto old = files_.find(name); old != files_.end()) f.downloads = old->second.downloads;

  std::string url = base + std::string(kFilesPrefix) + name;
  if (const std::string q = str(body, "query"); !q.empty()) url += "?" + q;
  Json offer;
  offer["major"] = str(body, "major", "1");
  offer["minor"] = str(body, "minor", "0");
  offer["hotfix"] = str(body, "hotfix", "0");
  offer["build_number"] = str(body, "build_number", "00165");
  offer["url"] = url;
  offer["checksum"] = str(body, "checksum", md5Hex(f.content));
  files_[name] = std::move(f);
  return offer;
}

Json Files::Listing() const {
  Json out = Json::object();
  for (const auto& [name, f] : files_) out[name] = Json{{"downloads", f.downloads}, {"md5", md5Hex(f.content)}};
  return out;
}

asio::awaitable<void> Files::Serve(beast::ssl_stream<beast::tcp_stream>& stream,
                                   const http::request<http::string_body>& req) {
  beast::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  std::string target(req.target());
  const std::string name = target.substr(kFilesPrefix.size(), target.find('?') - kFilesPrefix.size());
  auto it = files_.find(name);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(false);
  if (it == files_.end() || it->second.serving == Serving::Missing ||
      req.method() != http::verb::get) {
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
  beast::get_lowest_layer(stream).expires_never();
  if (f.serving == Serving::Whole) {
    res.set(http::field::content_type, "application/vnd.debian.binary-package");
    res.body() = f.content;
    res.prepare_payload();
    co_await http::async_write(stream, res, tok);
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
  char sink[256];
  while (!ec) co_await stream.async_read_some(asio::buffer(sink), tok);
}

}  // namespace cloudsim
