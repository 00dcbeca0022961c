// The cloud link and the logger, each beside its floors measured in the same
// round:
//  - envelopes per second through the agent's conversation (I/O thread,
//    reading worker, three log entries each into a rotating service log)
//    against the same work on one thread with plain parts: a TLS WebSocket
//    reader of the same frames that parses each with nlohmann/json and
//    writes three log entries of its own (clock read, quoting, fprintf and
//    fflush); and against a bare reader of the frames. The sender is a
//    separate process in every case;
//  - one log entry into the service log against fprintf plus fflush of a
//    line of the same length, its time read from the clock and formatted.
// Each round prints its ratios; the summary is the median of the rounds'
// ratios, never one round's best against another's.
// Run by hand: ./build/bench/cloud_link_bench [envelopes] [rounds]
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <utility>  // before Asio, whose awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_support.h"
#include "certs.h"
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "logger/logger.h"
#include "websocket/connection_internal.h"
#include "websocket/conversation.h"
#include "websocket/conversation_internal.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kEnvelope =
    R"({"channel":"userChangedEvent","data":{"id":"u-1042","username":"alice.smith",)"
    R"("event":"updated","meta":"","version":7}})";

// The sender: for every connection, waits for one text frame naming a count
// and writes that many copies of kEnvelope as fast as the link takes them.
[[noreturn]] void serve(int listenFd, const cloudsim::CertFiles& certs) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(certs.serverCert);
  tls.use_private_key_file(certs.serverKey, ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::v4(), listenFd);
  while (true) {
    tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) _exit(0);
    ws::stream<ssl::stream<tcp::socket>> s(std::move(sock), tls);
    s.next_layer().handshake(ssl::stream_base::server, ec);
    if (!ec) s.accept(ec);
    beast::flat_buffer buf;
    if (!ec) s.read(buf, ec);
    if (ec) continue;
    const std::string req = beast::buffers_to_string(buf.data());
    const auto digits = req.find_first_of("0123456789");
    const long n = digits == std::string::npos ? 0 : std::strtol(req.c_str() + digits, nullptr, 10);
    s.text(true);
    for (long i = 0; i < n && !ec; ++i) s.write(asio::buffer(kEnvelope), ec);
    // Until the reader goes away.
    while (!ec) {
      buf.clear();
      s.read(buf, ec);
    }
  }
}

struct Sender {
  pid_t pid = -1;
  uint16_t port = 0;
};

Sender startSender(const cloudsim::CertFiles& certs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  Sender s;
  s.port = ntohs(addr.sin_port);
  s.pid = ::fork();
  if (s.pid == 0) serve(fd, certs);
  ::close(fd);
  return s;
}

using WsClient = ws::stream<ssl::stream<tcp::socket>>;

void dialBare(WsClient& s, uint16_t port) {
  beast::get_lowest_layer(s).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.next_layer().handshake(ssl::stream_base::client);
  s.handshake("127.0.0.1:" + std::to_string(port), "/");
}

// Frames per second read by a plain Beast client on one thread, each frame
// given to `each` (which returns whether it was handled).
template <class Each>
double readFrames(uint16_t port, long n, Each each) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  WsClient s(io, tls);
  dialBare(s, port);
  const auto t0 = Clock::now();
  s.write(asio::buffer(std::to_string(n)));
  beast::flat_buffer buf;
  long handled = 0;
  for (long i = 0; i < n; ++i) {
    buf.clear();
    s.read(buf);
    if (each(buf)) ++handled;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  beast::get_lowest_layer(s).close();
  if (handled != n) std::abort();
  return n / secs;
}

double bareStream(uint16_t port, long n) {
  return readFrames(port, n, [](const beast::flat_buffer&) { return true; });
}

logger::Logger& LinkLog() {
  static logger::Logger& l = logger::New("lib_websocket");
  return l;
}

// A plain program's log: each entry reads the clock, formats the time,
// quotes the message (backslash, quote and controls escaped) and is written
// with fprintf and fflush, in the service log's layout.
class PlainLog {
 public:
  explicit PlainLog(const fs::path& file) : f_(std::fopen(file.c_str(), "a")) {
    if (!f_) std::exit(1);
  }
  ~PlainLog() { std::fclose(f_); }
  void Entry(std::string_view msg, const char* func, int line) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    quoted_.clear();
    for (char c : msg) {
      if (c == '"' || c == '\\') {
        quoted_ += '\\';
        quoted_ += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        quoted_ += hex;
      } else {
        quoted_ += c;
      }
    }
    std::fprintf(f_, "time=%s level=info msg=\"%s\" func=%s file=cloud_link_bench.cpp:%d\r\n", stamp,
                 quoted_.c_str(), func, line);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  std::string quoted_;
};

// Envelopes per second on one thread doing the conversation's work with
// plain parts of its own (none of the agent's decoder or logger, whose cost
// would sit on both sides): read a frame, parse it whole with nlohmann/json,
// write the three log entries (the first with the frame's text, at most
// 16 KiB), hand the data on.
double sameWork(uint16_t port, long n, const fs::path& logFile) {
  PlainLog log(logFile);
  return readFrames(port, n, [&log](const beast::flat_buffer& buf) {
    const std::string text = beast::buffers_to_string(buf.data());
    const nlohmann::json env = nlohmann::json::parse(text, nullptr, false);
    if (env.is_discarded() || !env.contains("channel")) std::abort();
    const std::string channel = env["channel"].get<std::string>();
    log.Entry("<<< [" + channel + "] " + text.substr(0, 16 * 1024), "readConn", __LINE__);
    log.Entry("Handle message '" + channel + "' start", "handleMessage", __LINE__);
    const bool handled = env.contains("data") && env["data"].is_object();
    log.Entry("Handle message '" + channel + "' done", "handleMessage", __LINE__);
    return handled;
  });
}

class Counter final : public websocket::MessageHandlerInterface {
 public:
  explicit Counter(long n) : left_(n) {}
  void Handle(const core::json::Json& data) override {
    if (!data.is_object()) std::abort();
    if (--left_ == 0) done_.set_value();
  }
  std::future<void> Done() { return done_.get_future(); }

 private:
  long left_;
  std::promise<void> done_;
};

// Envelopes per second handed to a handler by the agent's conversation.
double agentLink(uint16_t port, long n) {
  websocket::DialTarget target{"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(port), "/"};
  auto conn = websocket::dialWebsocket(target, {}, std::nullopt, websocket::DialSettings{}, {});
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Message().c_str());
    std::exit(1);
  }
  websocket::ConversationEngine conv;
  conv.Reset();
  conv.SetConn(*conn);
  auto counter = std::make_shared<Counter>(n);
  auto done = counter->Done();
  auto routes = websocket::NewMessageRoute();
  routes->AddRoute("userChangedEvent", counter);
  conv.SetRouteMap(routes);
  const auto t0 = Clock::now();
  (void)conv.BufferResponse("bench", n);
  std::thread run([&conv] { conv.Run(); });
  done.wait();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)conv.Close();
  run.join();
  return n / secs;
}

logger::Logger& BenchLog() {
  static logger::Logger& l = logger::New("lib_bench");
  return l;
}

// Nanoseconds per entry.
double logEntries(long n) {
  const auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) LOG_INFO(BenchLog(), "Sync period: {}", 43200 + (i & 7));
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

double fprintfEntries(const fs::path& file, long n) {
  PlainLog log(file);
  const auto t0 = Clock::now();
  char msg[48];
  for (long i = 0; i < n; ++i) {
    std::snprintf(msg, sizeof msg, "Sync period: %ld", 43200 + (i & 7));
    log.Entry(msg, "logEntries", __LINE__);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const long envelopes = argc > 1 ? std::atol(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "plenx-linkbench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  auto certs = cloudsim::LoadOrCreateCerts((dir / "certs").string());
  if (!certs) {
    std::fprintf(stderr, "certs: %s\n", certs.error().Message().c_str());
    return 1;
  }
  ::setenv("SSL_CERT_FILE", certs->caCert.c_str(), 1);
  BenchLog();  // created before the reset points every logger at the file
  LinkLog();
  logger::ResetLogPathAndLogLevel((dir / "service.log").string(), "");
  const Sender sender = startSender(*certs);

  std::printf("load average at start: %.2f\n", bench::LoadNow());
  std::vector<double> toFloor, toBare, logRatio;
  for (int r = 0; r < rounds; ++r) {
    const double bare = bareStream(sender.port, envelopes);
    const double floor = sameWork(sender.port, envelopes, dir / "floor.log");
    const double agent = agentLink(sender.port, envelopes);
    const double entry = logEntries(envelopes * 5);
    const double printf = fprintfEntries(dir / "printf.log", envelopes * 5);
    toFloor.push_back(agent / floor);
    toBare.push_back(agent / bare);
    logRatio.push_back(entry / printf);
    std::printf(
        "round %d: agent %.0f envelopes/s, same-work floor %.0f/s, ratio %.3f; bare stream %.0f frames/s, "
        "ratio %.3f | log entry %.0f ns, fprintf+fflush %.0f ns, ratio %.2f\n",
        r + 1, agent, floor, agent / floor, bare, agent / bare, entry, printf, entry / printf);
  }
  std::printf("median of %d rounds: agent/same-work floor %.3fx (%s); agent/bare stream %.3fx (%s); "
              "log entry/fprintf+fflush %.2fx (%s)\n",
              rounds, bench::Median(toFloor), bench::List(toFloor, "%.3f").c_str(), bench::Median(toBare),
              bench::List(toBare, "%.3f").c_str(), bench::Median(logRatio), bench::List(logRatio, "%.2f").c_str());
  std::printf("load average at end: %.2f\n", bench::LoadNow());

  ::kill(sender.pid, SIGTERM);
  ::waitpid(sender.pid, nullptr, 0);
  logger::ResetForTest();
  fs::remove_all(dir);
  return 0;
}
