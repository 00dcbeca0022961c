// TLS WebSocket client on Boost.Beast. Every connection owns an io_context and
// the one thread that runs it; writes and Close post their work there and wait
// for its completion, while reading runs on by itself ahead of ReadMessage.
#include <utility>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/base64.h"
#include "core/spin.h"
#include "signature/signature.h"
#include "websocket/connection_internal.h"

namespace websocket {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The TLS stream under the WebSocket. Its own teardown closes the socket
// without the TLS shutdown: when the agent fails a connection (a message over
// the read limit, invalid UTF-8) the peer's answering close frame arrives
// after our close_notify, the shutdown fails with "application data after
// close notify", and that error would replace the cause in the read's result.
class TlsStream : public ssl::stream<tcp::socket> {
 public:
  using ssl::stream<tcp::socket>::stream;
};

template <class Handler>
void async_teardown(beast::role_type, TlsStream& s, Handler&& handler) {
  error_code ignored;
  beast::get_lowest_layer(s).close(ignored);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

using WsStream = ws::stream<TlsStream>;

core::Error netError(std::string_view what, const error_code& ec) {
  return core::Errorf("{}: {}", what, ec.message());
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Everything one connection needs, kept alive by the io thread's work.
struct Session {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<WsStream> stream;
  tcp::resolver resolver{io};
  beast::flat_buffer readBuffer;
  std::jthread thread;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

  asio::steady_timer deadline{io};

  // io thread only: ends whatever the dial is waiting for.
  void abortDial() {
    resolver.cancel();
    error_code ignored;
    beast::get_lowest_layer(*stream).close(ignored);
  }

  ~Session() { Stop(); }

  // Ends the io thread; its handlers may still use this Session until then.
  void Stop() {
    if (thread.joinable()) {
      asio::post(io, [this] {
        error_code ec;
        beast::get_lowest_layer(*stream).close(ec);
        resolver.cancel();
        io.stop();
      });
      thread.join();
    }
  }
};

// Frames the io thread has read ahead of ReadMessage, and how reading ended.
// The reader takes all queued frames at once and reports what it has used
// up now and then, so a busy link costs a lock per batch rather than per frame.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> frames;
  size_t held = 0;   // frames read and not yet reported used: queued or in the reader's hand
  size_t bytes = 0;  // their bytes
  bool started = false;  // the first ReadMessage starts reading
  bool paused = false;   // full: the reader resumes reading once it has used up half
  std::atomic<bool> closed{false};  // by Close: frames not yet returned are dropped
  std::optional<core::Error> error;  // reading has ended
  std::atomic<uint64_t> changes{0};  // bumped under mu when a frame or an end arrives
  void changed() { changes.fetch_add(1, std::memory_order_relaxed); }
};

// Reading ahead stops at this many frames or bytes, whichever comes first, so
// a slow handler still holds back reading (and a frame over the byte limit
// is read alone).
constexpr size_t kReadAheadFrames = 64;
constexpr size_t kReadAheadBytes = 1 << 20;

class BeastConnection final : public ConnectionInterface {
 public:
  BeastConnection(std::unique_ptr<Session> s, DialSettings settings)
      : s_(std::move(s)), settings_(settings) {
    // Control frames arrive inside a pending read, on the io thread.
    std::promise<void> set;
    asio::post(s_->io, [this, &set] {
      s_->stream->control_callback([this](ws::frame_type kind, beast::string_view payload) {
        if (kind != ws::frame_type::pong) return;
        PongHandler h;
        {
          std::lock_guard lock(pongMu_);
          h = onPong_;
        }
        if (h) h(std::string_view(payload.data(), payload.size()));
      });
      set.set_value();
    });
    set.get_future().wait();
  }
  // The io thread stops before the Session goes: a read running ahead may
  // complete until then and uses s_.
  ~BeastConnection() override { s_->Stop(); }

  // The io thread reads on while there is room, so that a frame is usually
  // waiting here already instead of being fetched for each call.
  core::Result<Frame> ReadMessage() override {
    if (hand_.empty()) {
      if (auto st = refill(); !st) return core::Fail(st.error());
    } else if (in_.closed.load(std::memory_order_acquire)) {
      hand_.clear();
      std::lock_guard lock(in_.mu);
      return core::Fail(*in_.error);
    }
    Frame f = std::move(hand_.front());
    hand_.pop_front();
    ++usedFrames_;
    usedBytes_ += f.data.size();
    // Reported at a quarter, so that a paused io thread resumes while the
    // rest of the batch is still being handled.
    if (usedFrames_ >= kReadAheadFrames / 4 || usedBytes_ >= kReadAheadBytes / 4) {
      std::lock_guard lock(in_.mu);
      reportUsed();
    }
    return f;
  }

  core::Status WriteMessage(int type, std::string_view data) override {
    std::promise<core::Status> done;
    auto fut = done.get_future();
    asio::post(s_->io, [this, &done, type, data] {
      if (closed_) {
        done.set_value(core::Fail(core::Error("websocket: close sent")));
        return;
      }
      s_->stream->text(type == kTextMessage);
      s_->stream->async_write(asio::buffer(data.data(), data.size()),
                              [&done](error_code ec, std::size_t) {
                                if (ec) done.set_value(core::Fail(netError("websocket write", ec)));
                                else done.set_value(core::Ok());
                              });
    });
    return fut.get();
  }

  core::Status WritePing(std::string_view payload) override {
    if (payload.size() > ws::ping_data{}.max_size())
      return core::Fail(core::Error("websocket: ping payload too long"));
    auto data = std::make_shared<ws::ping_data>(payload.data(), payload.size());
    std::promise<core::Status> done;
    auto fut = done.get_future();
    asio::post(s_->io, [this, &done, data] {
      if (closed_) {
        done.set_value(core::Fail(core::Error("websocket: close sent")));
        return;
      }
      s_->stream->async_ping(*data, [&done, data](error_code ec) {
        if (ec) done.set_value(core::Fail(netError("websocket ping", ec)));
        else done.set_value(core::Ok());
      });
    });
    return fut.get();
  }

  void OnPong(PongHandler handler) override {
    std::lock_guard lock(pongMu_);
    onPong_ = std::move(handler);
  }

  core::Status Close() override {
    std::promise<core::Status> done;
    auto fut = done.get_future();
    asio::post(s_->io, [this, &done] {
      if (closed_) {
        done.set_value(core::Ok());
        return;
      }
      closed_ = true;
      // Like closing the network connection: no closing handshake to wait
      // for, so a silent peer cannot hold up a stop; a pending read ends now.
      error_code ec;
      beast::get_lowest_layer(*s_->stream).close(ec);
      {
        std::lock_guard lock(in_.mu);
        in_.closed.store(true, std::memory_order_release);
        in_.frames.clear();
        if (!in_.error) in_.error = netError("websocket read", asio::error::operation_aborted);
        in_.changed();
      }
      in_.cv.notify_all();
      if (ec && ec != asio::error::not_connected)
        done.set_value(core::Fail(netError("websocket close", ec)));
      else
        done.set_value(core::Ok());
    });
    return fut.get();
  }

 private:
  // Reader, under in_.mu: gives back the room of the frames used up since the
  // last report, and resumes a paused io thread once half the room is free.
  void reportUsed() {
    in_.held -= usedFrames_;
    in_.bytes -= usedBytes_;
    usedFrames_ = 0;
    usedBytes_ = 0;
    if (in_.paused && in_.held <= kReadAheadFrames / 2 && in_.bytes <= kReadAheadBytes / 2) {
      in_.paused = false;
      asio::post(s_->io, [this] { readNext(); });
    }
  }

  // Reader: waits for frames, or for the end of reading, and takes every
  // queued frame into hand_.
  core::Status refill() {
    std::unique_lock lock(in_.mu);
    if (!in_.started) {
      in_.started = true;
      asio::post(s_->io, [this] { readNext(); });
    }
    reportUsed();
    auto ready = [&] { return in_.closed.load(std::memory_order_relaxed) || !in_.frames.empty() || in_.error; };
    if (!ready()) {
      const uint64_t seen = in_.changes.load(std::memory_order_relaxed);
      lock.unlock();
      core::SpinBriefly([&] { return in_.changes.load(std::memory_order_relaxed) != seen; }, spin_);
      lock.lock();
    }
    in_.cv.wait(lock, ready);
    if (in_.closed.load(std::memory_order_relaxed) || in_.frames.empty()) return core::Fail(*in_.error);
    hand_.swap(in_.frames);
    return core::Ok();
  }

  // io thread: starts the next read unless one is pending, reading has
  // ended, or the inbox is full.
  void readNext() {
    if (reading_ || closed_) return;
    {
      std::lock_guard lock(in_.mu);
      if (in_.error) return;
      if (in_.held >= kReadAheadFrames || in_.bytes >= kReadAheadBytes) {
        in_.paused = true;
        return;
      }
    }
    reading_ = true;
    s_->readBuffer.clear();
    s_->stream->async_read(s_->readBuffer, [this](error_code ec, std::size_t) {
      reading_ = false;
      Frame f;
      if (!ec) {
        f.type = s_->stream->got_text() ? kTextMessage : kBinaryMessage;
        f.data = beast::buffers_to_string(s_->readBuffer.data());
      }
      s_->readBuffer.consume(s_->readBuffer.size());
      // The buffer keeps the size of the largest frame it has held; a large
      // answer's worth of it would otherwise stay for the session's life.
      if (s_->readBuffer.capacity() > kReadAheadBytes) s_->readBuffer.shrink_to_fit();
      {
        std::lock_guard lock(in_.mu);
        if (ec) {
          if (!in_.error) in_.error = netError("websocket read", ec);
        } else if (!in_.closed.load(std::memory_order_relaxed)) {
          ++in_.held;
          in_.bytes += f.data.size();
          in_.frames.push_back(std::move(f));
        }
        in_.changed();
      }
      in_.cv.notify_one();
      if (!ec) readNext();
    });
  }

  std::unique_ptr<Session> s_;
  DialSettings settings_;
  Inbox in_;
  // Reader only: the frames taken from the inbox, and what was used up of
  // them since the last report.
  std::deque<Frame> hand_;
  size_t usedFrames_ = 0, usedBytes_ = 0;
  core::SpinHistory spin_;
  std::mutex pongMu_;  // guards onPong_
  PongHandler onPong_;
  bool closed_ = false;   // io thread only
  bool reading_ = false;  // io thread only
};

struct ProxyUrl {
  std::string hostPort;
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or empty
};

core::Result<ProxyUrl> parseProxy(const std::string& raw) {
  std::string url = raw;
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto req = signature::NewRequest("CONNECT", url);
  if (!req) return core::Fail(core::Wrapf("invalid proxy address: {}", req.error()));
  if (req->scheme != "http")
    return core::Fail(core::Errorf("proxy: unsupported scheme \"{}\"", req->scheme));
  ProxyUrl p;
  // User information is not accepted by NewRequest; take it off first.
  auto authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    p.authorization = "Basic " + core::Base64Encode(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  auto split = splitHostPort(authority);
  if (!split) return core::Fail(split.error());
  p.host = split->host;
  p.port = authority.find(':') == std::string::npos || split->hostPort.back() == ']' ? "80" : split->port;
  p.hostPort = authority;
  return p;
}

struct DialState {
  bool finished = false;
  bool timedOut = false;
  bool stopped = false;
  std::optional<core::Error> error;
};

asio::awaitable<void> dialSteps(Session& s, const DialTarget& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::optional<ProxyUrl>& proxy, std::shared_ptr<DialState> state) {
  DialState& st = *state;
  error_code ec;
  auto fail = [&](std::string_view what) { st.error = netError(what, ec); };
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  // A stop or the deadline closes the socket once, which may miss a step: a
  // resolve already under way completes normally, and the next step opens a
  // new socket. So every step first checks whether the dial was abandoned.
  auto abandoned = [&] { return st.stopped || st.timedOut; };

  const std::string& connectHost = proxy ? proxy->host : target.host;
  const std::string& connectPort = proxy ? proxy->port : target.port;
  auto endpoints = co_await s.resolver.async_resolve(connectHost, connectPort, tok);
  if (abandoned()) co_return;
  if (ec) co_return fail("dial tcp: lookup " + connectHost);
  auto& sock = beast::get_lowest_layer(*s.stream);
  co_await asio::async_connect(sock, endpoints, tok);
  if (abandoned()) co_return;
  if (ec) co_return fail("dial tcp " + connectHost + ":" + connectPort);

  if (proxy) {
    // Our own HTTP CONNECT tunnel; the TLS session runs through it end to end.
    http::request<http::empty_body> req{http::verb::connect, target.host.find(':') != std::string::npos
                                                                 ? "[" + target.host + "]:" + target.port
                                                                 : target.host + ":" + target.port,
                                        11};
    req.set(http::field::host, req.target());
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    co_await http::async_write(sock, req, tok);
    if (abandoned()) co_return;
    if (ec) co_return fail("proxy CONNECT");
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(sock, buf, parser, tok);
    if (abandoned()) co_return;
    if (ec) co_return fail("proxy CONNECT");
    if (parser.get().result_int() != 200) {
      st.error = core::Errorf("proxy CONNECT: {} {}", parser.get().result_int(),
                              std::string(parser.get().reason()));
      co_return;
    }
    if (buf.size() != 0) {
      st.error = core::Error("proxy CONNECT: unexpected data after the answer");
      co_return;
    }
  }

  SSL* ssl = s.stream->next_layer().native_handle();
  if (!isIpLiteral(target.host) && !SSL_set_tlsext_host_name(ssl, target.host.c_str())) {
    st.error = core::Error("tls: cannot set server name");
    co_return;
  }
  // Verify the certificate against the name or address we dialled.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = isIpLiteral(target.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
  if (ok != 1) {
    st.error = core::Error("tls: cannot set the expected server name");
    co_return;
  }
  co_await s.stream->next_layer().async_handshake(ssl::stream_base::client, tok);
  if (abandoned()) co_return;
  if (ec) co_return fail("tls handshake");

  s.stream->set_option(ws::stream_base::decorator([&headers](ws::request_type& r) {
    for (const auto& [k, v] : headers) r.set(k, v);
  }));
  ws::response_type res;
  co_await s.stream->async_handshake(res, target.hostPort, target.target, tok);
  if (abandoned()) co_return;
  if (ec) {
    if (ec == ws::error::upgrade_declined)
      st.error = core::Errorf("websocket: bad handshake (HTTP {})", res.result_int());
    else
      fail("websocket handshake");
  }
}

}  // namespace

core::Status loadDefaultRoots(ssl_ctx_st* tls) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(tls) != 1) {
    const char* why = ERR_reason_error_string(ERR_peek_last_error());
    return core::Fail(core::Errorf("tls: load system roots: {}", why ? why : "unknown error"));
  }
  return core::Ok();
}

core::Result<ConnectionPtr> dialWebsocket(const DialTarget& target,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::optional<std::string>& proxyRaw,
                                          const DialSettings& settings, std::stop_token stop) {
  std::optional<ProxyUrl> proxy;
  if (proxyRaw) {
    auto p = parseProxy(*proxyRaw);
    if (!p) return core::Fail(p.error());
    proxy = std::move(*p);
  }

  auto s = std::make_unique<Session>();
  error_code ec;
  if (auto roots = loadSystemRoots(s->tls.native_handle()); !roots) return core::Fail(roots.error());
  if (!settings.caFile.empty()) {
    s->tls.load_verify_file(settings.caFile, ec);
    if (ec) return core::Fail(netError(fmt::format("tls: load CA file '{}'", settings.caFile), ec));
  }
  s->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(s->tls.native_handle(), TLS1_2_VERSION);
  s->stream = std::make_unique<WsStream>(s->io, s->tls);
  s->stream->read_message_max(settings.readLimit);
  ws::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  s->stream->set_option(pmd);

  auto st = std::make_shared<DialState>();
  std::promise<void> finished;
  auto finishedFut = finished.get_future();
  Session* raw = s.get();
  raw->deadline.expires_after(settings.handshakeTimeout);
  raw->deadline.async_wait([st, raw](error_code e) {
    if (!e && !st->finished) {
      st->timedOut = true;
      raw->abortDial();
    }
  });
  asio::co_spawn(raw->io, dialSteps(*raw, target, headers, proxy, st),
                 [st, raw, &finished](std::exception_ptr ep) {
                   st->finished = true;
                   raw->deadline.cancel();
                   if (ep && !st->error) st->error = core::Error("dial: unexpected failure");
                   finished.set_value();
                 });
  raw->thread = std::jthread([raw] { raw->io.run(); });
  {
    std::stop_callback onStop(stop, [st, raw] {
      asio::post(raw->io, [st, raw] {
        if (!st->finished) {
          st->stopped = true;
          raw->abortDial();
        }
      });
    });
    finishedFut.wait();
  }
  if (st->timedOut)
    return core::Fail(core::Errorf("dial: handshake timed out after {} ms", settings.handshakeTimeout.count()));
  if (st->stopped) return core::Fail(core::Wrapf("dial: {}", core::ErrCanceled()));
  if (st->error) return core::Fail(*st->error);

  // From here Beast's own timer pings an idle peer and drops a dead one.
  std::promise<void> set;
  asio::post(s->io, [&] {
    ws::stream_base::timeout t;
    t.handshake_timeout = settings.closeTimeout;
    t.idle_timeout = settings.idleTimeout;
    t.keep_alive_pings = true;
    s->stream->set_option(t);
    set.set_value();
  });
  set.get_future().wait();
  return ConnectionPtr(std::make_shared<BeastConnection>(std::move(s), settings));
}

}  // namespace websocket
