#include <utility>

#include "server.h"

#include <deque>
#include <iostream>
#include <set>
#include <span>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "files.h"
#include "signature/signature.h"

namespace cloudsim {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using WsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Compared with the target after its query has been cut off.
constexpr std::string_view kPath = "/ws/v1/websocket";

// One message from a device. Text that is not an envelope is kept too, with an empty channel and
// the raw text as a JSON string in data.
struct Received {
  std::string uuid;
  std::string channel;
  Json data;
};

// Shared between the session set and the coroutines that use it, so it stays alive until the last
// of them is done, even after it has left the set. Two sessions may carry the same uuid.
struct DeviceSession {
  explicit DeviceSession(WsStream s) : ws(std::move(s)) {}
  WsStream ws;
  std::string uuid;
  // Messages waiting to be sent. A WebSocket stream allows one write at a time, so senders append
  // here and a single writeLoop drains it.
  std::deque<std::string> out;
  // True from the moment a writeLoop is spawned until it ends; it keeps a second one from
  // starting.
  bool writing = false;
  // Set as soon as closing begins. The session may still be in the set while the close handshake
  // runs, so users of the set test this flag.
  bool closed = false;
};

// Splits "channel=user&x" into channel = "user" and x = "". A repeated key keeps its last value,
// and percent escapes are left as they are.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    m[std::string(part.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return m;
}

}  // namespace

struct Server::Impl {
  Directory dir;
  CertFiles certs;
  ServerOptions opts;
  // The hint of 1 tells Asio that one thread runs this context. Running it from more would break
  // the unlocked access to the members below.
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor wssAcceptor{io};
  tcp::acceptor controlAcceptor{io};
  asio::signal_set signals{io, SIGINT, SIGTERM};
  std::set<std::shared_ptr<DeviceSession>> sessions;
  // Grows with each message until POST /clear empties it.
  std::vector<Received> received;
  // Both counters are totals since the start and do not fall when a device leaves.
  int accepted = 0;
  int rejected = 0;
  bool silent = false;
  std::set<std::string> muted;  // request channels left unanswered
  Files files;                  // downloads offered over HTTPS on the device listener

  void log(const std::string& line) {
    if (opts.verbose) std::cerr << line << std::endl;
  }

  // --- device side -------------------------------------------------------

  // Checks the upgrade request; returns the device's uuid or the reason.
  core::Result<std::string> authenticate(const http::request<http::string_body>& req) {
    auto info = core::Base64Decode(std::string(req[std::string(kUserInfoHeader)]));
    if (!info) return core::Fail(core::Error("user info is not base64"));
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails
    // the next test.
    auto j = Json::parse(core::AsText(*info), nullptr, false);
    if (!j.is_object() || !j.contains("uuid") || !j["uuid"].is_string())
      return core::Fail(core::Error("user info is not a client record"));
    std::string uuid = j["uuid"].get<std::string>();
    // The uuid is just a claim at this point; it selects the public key that the signature must
    // match further down.
    const Device* d = dir.Find(uuid);
    if (!d) return core::Fail(core::Errorf("unknown device {}", uuid));
    if (j.value("tenant", "") != d->tenant || j.value("role", "") != "device")
      return core::Fail(core::Errorf("tenant or role mismatch for {}", uuid));

    // The signature covers path and query separately: "/ws/v1/websocket?a=1" gives the path
    // "/ws/v1/websocket" and the raw query "a=1".
    std::string target(req.target());
    auto q = target.find('?');
    signature::Request sreq;
    sreq.method = std::string(req.method_string());
    sreq.path = target.substr(0, q);
    if (q != std::string::npos) sreq.rawQuery = target.substr(q + 1);
    sreq.host = std::string(req[http::field::host]);
    // Header fields are passed one by one, so a repeated name is added once per occurrence.
    for (const auto& f : req) sreq.AddHeader(std::string(f.name_string()), std::string(f.value()));
    if (!req.body().empty()) sreq.body = std::make_unique<std::istringstream>(req.body());
    auto text = signature::GetSignString(sreq, signature::GetSignFieldValueDefault);
    if (!text) return core::Fail(text.error());
    auto sig = core::Base64Decode(std::string(req[std::string(kSignatureHeader)]));
    if (!sig) return core::Fail(core::Error("signature is not base64"));
    // This is what ties the request to the claimed device: the sign string is rebuilt from the
    // request as received and checked with the key on record for that uuid.
    if (auto ok = signature::RsaVerifyWithSha256(d->publicKeyPem, core::AsBytes(*text), *sig); !ok)
      return core::Fail(core::Errorf("bad signature for {}", uuid));
    return uuid;
  }

  static constexpr std::string_view kUserInfoHeader = "X-Plenx-User-Info";
  static constexpr std::string_view kSignatureHeader = "X-Plenx-Signature";

  // Sends a short text answer and closes the TCP connection, whether or not the write succeeded.
  // The status and reason are taken by value; stream and request are references and must live
  // until the caller's await returns.
  asio::awaitable<void> refuse(beast::ssl_stream<beast::tcp_stream>& stream,
                               const http::request<http::string_body>& req, http::status st,
                               std::string why) {
    http::response<http::string_body> res{st, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = why + "\n";
    res.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    stream.next_layer().close();
  }

  // Carries one device connection from handshake to end. Errors land in ec through tok instead of
  // being thrown, so ec has to be tested after a step whose failure matters.
  asio::awaitable<void> deviceConn(tcp::socket sock) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), tls);
    // Set once and not renewed, so the handshake and the reading of the request share these 30
    // seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await stream.async_handshake(ssl::stream_base::server, tok);
    if (ec) co_return log("tls handshake failed: " + ec.message());
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, tok);
    if (ec) co_return;
    std::string target(req.target());
    // Downloads are served before authentication and touch neither counter.
    if (target.starts_with(kFilesPrefix)) co_return co_await files.Serve(stream, req);
    if (target.substr(0, target.find('?')) != kPath) {
      ++rejected;
      co_return co_await refuse(stream, req, http::status::not_found, "not found");
    }
    if (!ws::is_upgrade(req)) {
      ++rejected;
      co_return co_await refuse(stream, req, http::status::bad_request, "websocket upgrade required");
    }
    auto uuid = authenticate(req);
    if (!uuid) {
      ++rejected;
      // The exact reason goes to the log; the device is told just "unauthorized".
      log("rejected upgrade: " + uuid.error().Message());
      co_return co_await refuse(stream, req, http::status::unauthorized, "unauthorized");
    }
    // The WebSocket layer has its own timeouts, set below, and the TCP stream's deadline would
    // interfere with them.
    beast::get_lowest_layer(stream).expires_never();
    // The stream moves into the session here, so it must not be used any more in this function.
    auto s = std::make_shared<DeviceSession>(WsStream(std::move(stream)));
    s->uuid = *uuid;
    s->ws.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    // 16u << 20 is 16 MiB; a larger message makes the read fail and so ends the session.
    s->ws.read_message_max(16u << 20);
    // The upgrade request has already been read from the stream, so it is handed over instead of
    // being read again.
    co_await s->ws.async_accept(req, tok);
    if (ec) co_return;
    ++accepted;
    sessions.insert(s);
    log("device connected: " + s->uuid);
    // Looked at once per connection: switching silence on or off later does not affect sessions
    // that already exist. The set keeps a silent session alive after this coroutine returns, and
    // pushes still reach it.
    if (silent) {
      // A dead peer: the connection stays open and is never read again.
      co_return;
    }
    co_await readLoop(s);
    // Does nothing if closeSession has already removed the session.
    sessions.erase(s);
    log("device gone: " + s->uuid);
  }

  asio::awaitable<void> readLoop(std::shared_ptr<DeviceSession> s) {
    error_code ec;
    beast::flat_buffer buf;
    for (;;) {
      co_await s->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string text = beast::buffers_to_string(buf.data());
      // Without this the next message would be appended to the one just handled.
      buf.consume(buf.size());
      // Handling does not wait on the network: answers are queued, and the next read follows at
      // once.
      onEnvelope(s, text);
    }
  }

  // Records what the device sent, then answers the three channels that have an answer. Messages on
  // other channels are just recorded.
  void onEnvelope(const std::shared_ptr<DeviceSession>& s, const std::string& text) {
    auto j = Json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("channel") || !j["channel"].is_string()) {
      log("not an envelope: " + text);
      received.push_back({s->uuid, "", Json(text)});
      return;
    }
    std::string channel = j["channel"].get<std::string>();
    Json data = j.contains("data") ? j["data"] : Json(nullptr);
    // Recorded before the tests below, so a query on a muted channel still shows up in GET
    // /received.
    received.push_back({s->uuid, channel, data});
    Device* d = dir.Find(s->uuid);
    if (!d || muted.count(channel)) return;
    if (channel == "deviceMetaKey") {
      if (auto a = dir.MetaKeyAnswer(*d)) send(s, channel, *a);
      else log("no master key answer: " + a.error().Message());
    } else if (channel == "deviceStatus") {
      send(s, channel, dir.StatusAnswer(*d));
    } else if (channel == "user") {
      if (auto a = dir.UsersAnswer(data)) send(s, channel, *a);
      else log("bad user query: " + a.error().Message());
    }
  }

  // Wraps the data as {"channel":..,"data":..}, the same form that onEnvelope expects from
  // devices.
  void send(const std::shared_ptr<DeviceSession>& s, const std::string& channel, const Json& data) {
    Json env;
    env["channel"] = channel;
    env["data"] = data;
    sendText(s, env.dump());
  }

  // Queues a text and makes sure a writer is running. It returns without waiting, so it can be
  // called from plain functions.
  void sendText(const std::shared_ptr<DeviceSession>& s, std::string text) {
    s->out.push_back(std::move(text));
    if (!s->writing) {
      // Set before the spawn, so that a second text queued before the writer gets going does not
      // start another writer.
      s->writing = true;
      asio::co_spawn(io, writeLoop(s), asio::detached);
    }
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<DeviceSession> s) {
    error_code ec;
    while (!s->out.empty() && !s->closed) {
      // Moved into a local because the write refers to its bytes until it completes, while the
      // queue may change in the meantime.
      std::string msg = std::move(s->out.front());
      s->out.pop_front();
      s->ws.text(true);
      co_await s->ws.async_write(asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // There is no wait between finding the queue empty and this line, so a text cannot slip in
    // unseen: it is either sent by the loop or starts a new writer.
    s->writing = false;
  }

  asio::awaitable<void> closeSession(std::shared_ptr<DeviceSession> s) {
    if (s->closed) co_return;
    // Set before the first wait. A second close of the same session then returns at once, the
    // writer stops after its current message, and new pushes skip the session.
    s->closed = true;
    error_code ec;
    co_await s->ws.async_close(ws::close_code::going_away, asio::redirect_error(asio::use_awaitable, ec));
    // Also done when the close handshake fails. It makes a read still pending in readLoop end with
    // an error.
    beast::get_lowest_layer(s->ws).close();
    // Needed for silent sessions, which have no read loop to remove them afterwards.
    sessions.erase(s);
  }

  // --- control side ------------------------------------------------------

  Json sessionsFor(const Json& body, std::vector<std::shared_ptr<DeviceSession>>& out) {
    // An absent or empty uuid, or a body that is not an object, selects all open sessions.
    std::string uuid = body.is_object() ? body.value("uuid", "") : "";
    for (const auto& s : sessions)
      if (!s->closed && (uuid.empty() || s->uuid == uuid)) out.push_back(s);
    return Json(static_cast<int>(out.size()));
  }

  // What an endpoint is given: the request, its query and its body as JSON
  // (an empty object for no body; not parsed for an endpoint that takes it raw).
  struct Call {
    const http::request<http::string_body>& req;
    std::map<std::string, std::string> query;
    Json body;
  };
  using Reply = std::pair<http::status, Json>;
  struct Endpoint {
    http::verb method;
    std::string_view path;
    Reply (Impl::*handle)(Call&);
    bool rawBody = false;
  };

  static std::span<const Endpoint> endpoints() {
    using enum http::verb;
    static const Endpoint table[] = {
        {post, "/push-raw", &Impl::pushRaw, true},
        {get, "/connections", &Impl::connections},
        {get, "/received", &Impl::receivedEnvelopes},
        {post, "/clear", &Impl::clearReceived},
        {post, "/push", &Impl::push},
        {post, "/devices", &Impl::registerDevice},
        {post, "/device-status", &Impl::deviceStatus},
        {post, "/users", &Impl::putUsers},
        {post, "/users/change", &Impl::changeUser},
        {post, "/users/remove", &Impl::removeUser},
        {post, "/users/forbid", &Impl::forbidUser},
        {post, "/user-changed", &Impl::userChanged},
        {post, "/group-changed", &Impl::groupChanged},
        {post, "/notify-device", &Impl::notifyDevice},
        {post, "/close", &Impl::closeSessions},
        {post, "/silence", &Impl::silence},
        {post, "/mute", &Impl::mute},
        {post, "/upgrade", &Impl::upgrade},
        {get, "/files", &Impl::fileListing},
        {post, "/shutdown", &Impl::shutdown},
    };
    return table;
  }

  Reply control(const http::request<http::string_body>& req) {
    std::string target(req.target());
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    Call call{req, parseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1)), Json::object()};
    const Endpoint* endpoint = nullptr;
    for (const auto& e : endpoints())
      if (e.method == req.method() && e.path == path) {
        endpoint = &e;
        break;
      }
    // A body that is not JSON is refused before the path is judged.
    if (!endpoint || !endpoint->rawBody) {
      if (!req.body().empty()) call.body = Json::parse(req.body(), nullptr, false);
      if (call.body.is_discarded()) return {http::status::bad_request, Json{{"error", "body is not JSON"}}};
    }
    if (!endpoint) return {http::status::not_found, Json{{"error", "unknown endpoint"}}};
    return (this->*endpoint->handle)(call);
  }

  // Sends one envelope to the sessions `body` selects (all, or its "uuid");
  // 409 when there is none.
  Reply pushTo(const Json& body, const std::string& channel, const Json& data) {
    std::vector<std::shared_ptr<DeviceSession>> targets;
    sessionsFor(body, targets);
    for (auto& s : targets) send(s, channel, data);
    return {targets.empty() ? http::status::conflict : http::status::ok, Json{{"sent", targets.size()}}};
  }

  Reply pushRaw(Call& c) {
    // The body goes out unparsed as one text frame, so that tests can send
    // what a well-behaved cloud never would.
    std::vector<std::shared_ptr<DeviceSession>> targets;
    Json filter = c.query.contains("uuid") ? Json{{"uuid", c.query["uuid"]}} : Json::object();
    sessionsFor(filter, targets);
    for (auto& s : targets) sendText(s, c.req.body());
    return {targets.empty() ? http::status::conflict : http::status::ok, Json{{"sent", targets.size()}}};
  }

  Reply connections(Call&) {
    Json ids = Json::array();
    for (const auto& s : sessions)
      if (!s->closed) ids.push_back(s->uuid);
    return {http::status::ok, Json{{"connected", ids}, {"accepted", accepted}, {"rejected", rejected}}};
  }

  Reply receivedEnvelopes(Call& c) {
    Json out = Json::array();
    for (const auto& r : received)
      if ((!c.query.contains("channel") || c.query["channel"] == r.channel) &&
          (!c.query.contains("uuid") || c.query["uuid"] == r.uuid))
        out.push_back(Json{{"uuid", r.uuid}, {"channel", r.channel}, {"data", r.data}});
    return {http::status::ok, out};
  }

  Reply clearReceived(Call&) {
    received.clear();
    return {http::status::ok, Json::object()};
  }

  Reply push(Call& c) {
    const Json& body = c.body;
    if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string())
      return {http::status::bad_request, Json{{"error", "need {\"channel\":..,\"data\":..}"}}};
    return pushTo(body, body["channel"].get<std::string>(), body.value("data", Json::object()));
  }

  // The directory administrator registering an installer's record.
  Reply registerDevice(Call& c) {
    if (auto st = dir.Register(c.body, "POST /devices"); !st)
      return {http::status::bad_request, Json{{"error", st.error().Message()}}};
    const Device* d = dir.Find(c.body.value("uuid", ""));
    return {http::status::ok, Json{{"uuid", d->uuid}, {"status", d->status}}};
  }

  Reply deviceStatus(Call& c) {
    const Json& body = c.body;
    if (!body.is_object() || !body.contains("status") || !body["status"].is_string())
      return {http::status::bad_request, Json{{"error", "need {\"status\":..}"}}};
    std::string uuid = body.value("uuid", "");
    // "approved" is what an administrator asks for; the directory itself
    // says "updated" and then notifies "approve", so it is done that way.
    const bool approving = body["status"] == "approved";
    int n = 0;
    for (auto& d : dir.Devices())
      if (uuid.empty() || d.uuid == uuid) {
        d.status = approving ? std::string("updated") : body["status"].get<std::string>();
        ++n;
      }
    int pushed = 0;
    if (approving || body.value("push", false)) {
      std::vector<std::shared_ptr<DeviceSession>> targets;
      sessionsFor(body, targets);
      for (auto& s : targets)
        if (const Device* d = dir.Find(s->uuid)) {
          send(s, "deviceStatus", dir.StatusAnswer(*d));
          if (approving) send(s, "notifyDevice", Json{{"action", "approve"}});
          ++pushed;
        }
    }
    return {n ? http::status::ok : http::status::not_found, Json{{"updated", n}, {"pushed", pushed}}};
  }

  Reply putUsers(Call& c) {
    Json list = c.body.is_array() ? c.body : Json::array({c.body});
    for (const auto& u : list)
      if (auto s = dir.PutUser(u); !s) return {http::status::bad_request, Json{{"error", s.error().Message()}}};
    return {http::status::ok, Json{{"stored", list.size()}}};
  }

  // The "id" of a /users/... body; empty when it has none.
  static std::string userId(const Json& body) { return body.is_object() ? body.value("id", "") : ""; }
  static Reply needUserId() { return {http::status::bad_request, Json{{"error", "need {\"id\":..}"}}}; }

  Reply changeUser(Call& c) {
    if (userId(c.body).empty()) return needUserId();
    auto rec = dir.ChangeUser(c.body);
    if (!rec) return {http::status::not_found, Json{{"error", rec.error().Message()}}};
    return {http::status::ok, Json{{"version", (*rec)["version"]}}};
  }

  Reply removeUser(Call& c) {
    const std::string id = userId(c.body);
    if (id.empty()) return needUserId();
    if (auto st = dir.RemoveUser(id); !st) return {http::status::not_found, Json{{"error", st.error().Message()}}};
    return {http::status::ok, Json::object()};
  }

  Reply forbidUser(Call& c) {
    const std::string id = userId(c.body);
    if (id.empty()) return needUserId();
    dir.Forbid(id, c.body.value("on", true));
    return {http::status::ok, Json::object()};
  }

  Reply userChanged(Call& c) {
    const Json& body = c.body;
    const Json* u = dir.User(body.value("id", ""));
    return pushTo(body, "userChangedEvent",
                  Json{{"id", body.value("id", "")},
                       {"username", body.value("username", u ? u->value("username", "") : "")},
                       {"event", body.value("event", "updated")},
                       {"meta", ""},
                       {"version", u ? u->value("version", 0) : 0}});
  }

  Reply groupChanged(Call& c) {
    const Json& body = c.body;
    return pushTo(body, "groupChangedEvent",
                  Json{{"event", body.value("event", "updated")}, {"meta", ""}, {"version", body.value("version", 1)}});
  }

  Reply notifyDevice(Call& c) {
    return pushTo(c.body, "notifyDevice", Json{{"action", c.body.value("action", "fullsync")}});
  }

  Reply closeSessions(Call& c) {
    std::vector<std::shared_ptr<DeviceSession>> targets;
    sessionsFor(c.body, targets);
    for (auto& s : targets) asio::co_spawn(io, closeSession(s), asio::detached);
    return {http::status::ok, Json{{"closed", targets.size()}}};
  }

  Reply silence(Call& c) {
    silent = c.body.value("on", true);
    return {http::status::ok, Json{{"silent", silent}}};
  }

  Reply mute(Call& c) {
    const std::string ch = c.body.value("channel", "");
    if (c.body.value("on", true)) muted.insert(ch);
    else muted.erase(ch);
    return {http::status::ok, Json{{"muted", Json(std::vector<std::string>(muted.begin(), muted.end()))}}};
  }

  Reply upgrade(Call& c) {
    auto offer = files.Offer(c.body, fmt::format("https://localhost:{}", wssAcceptor.local_endpoint().port()));
    if (!offer) return {http::status::bad_request, Json{{"error", offer.error().Message()}}};
    std::vector<std::shared_ptr<DeviceSession>> targets;
    sessionsFor(c.body, targets);
    for (auto& s : targets) send(s, "deviceUpgrade", *offer);
    return {targets.empty() ? http::status::conflict : http::status::ok,
            Json{{"offer", *offer}, {"sent", targets.size()}}};
  }

  Reply fileListing(Call&) { return {http::status::ok, files.Listing()}; }

  Reply shutdown(Call&) {
    asio::post(io, [this] { io.stop(); });
    return {http::status::ok, Json::object()};
  }

  // Serves requests on one control connection in turn until the client asks to close, an error
  // occurs or the deadline passes. The buffer lives outside the loop because it may already hold
  // the start of the next request.
  asio::awaitable<void> controlConn(tcp::socket sock) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      // Renewed for each request, so a busy connection can stay open beyond 60 seconds.
      stream.expires_after(std::chrono::seconds(60));
      // Pushed directory answers can be large (10,000 users: about 8 MB).
      http::request_parser<http::string_body> parser;
      // 64u << 20 is 64 MiB. Beast's default limit for request bodies is 1 MiB, which would refuse
      // large user lists.
      parser.body_limit(64u << 20);
      co_await http::async_read(stream, buf, parser, tok);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      auto [status, json] = control(req);
      http::response<http::string_body> res{status, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = json.dump() + "\n";
      res.prepare_payload();
      co_await http::async_write(stream, res, tok);
      if (ec || !req.keep_alive()) co_return;
    }
  }

  // Accepts connections for as long as the acceptor is open and gives each its own coroutine, so a
  // slow client does not hold up the others. The acceptor is a reference and must outlive the
  // loop.
  template <typename F>
  asio::awaitable<void> acceptLoop(tcp::acceptor& acc, F onConn) {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Cancelling or closing the acceptor ends the loop; other errors concern a single attempt,
        // and accepting goes on.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(io, onConn(std::move(sock)), asio::detached);
    }
  }

  core::Status listen(tcp::acceptor& acc, uint16_t port, bool loopbackOnly) {
    error_code ec;
    auto addr = asio::ip::make_address(opts.listen, ec);
    if (ec) return core::Fail(core::Errorf("bad listen address {}: {}", opts.listen, ec.message()));
    // The control endpoint has no authentication: it never leaves loopback.
    if (loopbackOnly && !addr.is_loopback())
      addr = addr.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                          : asio::ip::address(asio::ip::address_v4::loopback());
    tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    // Must be set before bind to have effect. It lets a restarted simulator take its port again
    // while old connections are still in TIME_WAIT. From here on, the first error skips the
    // remaining steps and is the one reported.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Fail(core::Errorf("listen {}:{}: {}", opts.listen, port, ec.message()));
    return core::Ok();
  }
};

Server::Server(Directory dir, CertFiles certs, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(dir), std::move(certs), std::move(opts))) {}
// Defined here because destroying the unique_ptr needs the full definition of Impl.
Server::~Server() = default;

// Loads the certificate and key first, then opens the device port and the control port. On success
// both sockets are listening, although nothing is accepted until Run.
core::Result<BoundPorts> Server::Bind() {
  Impl& s = *impl_;
  error_code ec;
  SSL_CTX_set_min_proto_version(s.tls.native_handle(), TLS1_2_VERSION);
  s.tls.use_certificate_chain_file(s.certs.serverCert, ec);
  if (!ec) s.tls.use_private_key_file(s.certs.serverKey, ssl::context::pem, ec);
  if (ec) return core::Fail(core::Errorf("load server certificate: {}", ec.message()));
  if (auto st = s.listen(s.wssAcceptor, s.opts.wssPort, false); !st) return core::Fail(st.error());
  if (auto st = s.listen(s.controlAcceptor, s.opts.controlPort, true); !st) return core::Fail(st.error());
  // Read back from the sockets, so a port configured as 0 is returned as the number the system
  // chose.
  return BoundPorts{s.wssAcceptor.local_endpoint().port(), s.controlAcceptor.local_endpoint().port()};
}

// Queues the signal wait and both accept loops, then gives the calling thread to the event loop.
// It returns once something stops the loop.
void Server::Run() {
  Impl& s = *impl_;
  s.signals.async_wait([&s](error_code, int) { s.io.stop(); });
  asio::co_spawn(s.io, s.acceptLoop(s.wssAcceptor, [&s](tcp::socket k) { return s.deviceConn(std::move(k)); }),
                 asio::detached);
  asio::co_spawn(s.io, s.acceptLoop(s.controlAcceptor, [&s](tcp::socket k) { return s.controlConn(std::move(k)); }),
                 asio::detached);
  s.io.run();
}

}  // namespace cloudsim
