// Dials over real TLS on loopback: the cloud simulator binary, a listener that
// never speaks and a small CONNECT proxy.
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/base64.h"
#include "core/env.h"
#include "test_support/rsa_key.h"
#include "test_support/test_support.h"
#include "websocket/connection.h"

namespace websocket {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using DeviceKey = testsupport::RsaKey;
DeviceKey newKey() { return testsupport::NewRsaKey(); }

fs::path simBinary() {
  if (auto b = core::GetEnv("PLENX_BUILD_DIR")) return fs::path(*b) / "tools/cloud-sim/plenx-cloud-sim";
  return fs::read_symlink("/proc/self/exe").parent_path() / "../../tools/cloud-sim/plenx-cloud-sim";
}

// The simulator as a child process with a fresh state folder.
class CloudSim {
 public:
  // Starts the simulator and blocks until it has printed one line of JSON naming its ports and CA
  // file. Both ports are requested as 0, so the real numbers are known only from that line. On a
  // failure wssPort stays 0, which is what Started() tests.
  CloudSim(const fs::path& dir, const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC closes both pipe ends in the simulator. The copy that dup2 puts on descriptor 1
    // does not inherit the flag, so its standard output survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {simBinary().string(), "--state-dir", (dir / "sim").string(),
                                     "--port", "0", "--control-port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
      // from the test process; the parent then reads an end of file and an empty line.
      _exit(127);
    }
    // The parent has to drop its own write end, or the read loop would never see end of file if
    // the child died before printing a newline.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // With exceptions off, an empty or broken line gives a discarded value, which is not an
    // object.
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    wssPort = j["wss_port"];
    controlPort = j["control_port"];
    caFile = j["ca_file"];
  }
  ~CloudSim() {
    // The guard matters: kill with -1, the value before a start and after a failed fork, would
    // signal every process the user may signal. Waiting reaps the child and ensures it has stopped
    // using its state folder.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return wssPort != 0; }
  std::string Domain() const { return "127.0.0.1:" + std::to_string(wssPort); }

  // A null body goes out as an empty one, not as the text "null".
  std::pair<int, Json> Control(http::verb verb, const std::string& target, const Json& body = nullptr) {
    return ControlText(verb, target, body.is_null() ? std::string() : body.dump());
  }
  // Sends the body byte for byte, so a test can pass text that Json::dump would refuse, such as
  // invalid UTF-8. Each call uses its own io_context and connection and may therefore run on any
  // thread. An answer that is not JSON comes back as a discarded value beside its status code.
  std::pair<int, Json> ControlText(http::verb verb, const std::string& target, const std::string& body) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), controlPort));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {res.result_int(), Json::parse(res.body(), nullptr, false)};
  }

  uint16_t wssPort = 0;
  uint16_t controlPort = 0;
  std::string caFile;

 private:
  pid_t pid_ = -1;
};

// Gives each test its own folder, one approved device and a directory with one user. The simulator
// is not started here, because some tests need other arguments and some need none at all: they
// call StartSim before Dial, which dereferences sim_.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("dial-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The RSA pair is generated once per process and copied into each test; the two symmetric keys
    // below are new every time.
    static const DeviceKey shared = newKey();
    key_ = shared;
    // 16 bytes, the key length of the AES-128-GCM used to open the sealed master key.
    key2_.resize(16);
    masterKey_.resize(32);
    RAND_bytes(key2_.data(), 16);
    RAND_bytes(masterKey_.data(), 32);
    Json reg{{"tenant", "acme"}, {"uuid", kUuid}, {"public_key", key_.publicPem},
             {"key2", core::Base64Encode(key2_)}};
    std::ofstream(dir_ / "reg.json") << reg.dump();
    Json directory{{"devices", Json::array({Json{{"uuid", kUuid}, {"status", "approved"},
                                                  {"master_key", core::Base64Encode(masterKey_)}}})},
                   {"users", Json::array({Json{{"id", "u1"}, {"username", "Alice"}, {"version", 3}}})}};
    std::ofstream(dir_ / "directory.json") << directory.dump();
    // Proxy variables from the caller's shell would otherwise send the loopback dials elsewhere.
    clearProxies();
  }
  void TearDown() override {
    // The simulator must have exited before its state folder, which lies inside dir_, is removed.
    sim_.reset();
    fs::remove_all(dir_);
    // The proxy cases set them: later tests of the binary must not see them.
    clearProxies();
    unsetenv("SSL_CERT_FILE");
  }
  static void clearProxies() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  }
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--registration", (dir_ / "reg.json").string(), "--directory",
                                     (dir_ / "directory.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<CloudSim>(dir_, args);
    ASSERT_TRUE(sim_->Started()) << "could not start " << simBinary();
    // Each dial builds a new TLS context and loads the default roots again, so the change takes
    // effect from the next Dial.
    setenv("SSL_CERT_FILE", sim_->caFile.c_str(), 1);
  }
  core::Result<ConnectionPtr> Dial(const DialSettings& s = {}) {
    return GetConnection(kUuid, "acme", sim_->Domain(), key_.privateDerB64, s);
  }
  static Json Envelope(const Frame& f) { return Json::parse(f.data, nullptr, false); }

  static constexpr const char* kUuid = "4C4C4544-0042-3510-8052-B4C04F4A4E32";
  fs::path dir_;
  DeviceKey key_;
  core::Bytes key2_, masterKey_;
  std::unique_ptr<CloudSim> sim_;
};

TEST_F(DialTest, SignedDialIsAcceptedAndConversesBadSignatureGets401) {
  StartSim();
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().Message();

  ASSERT_TRUE((*conn)->WriteMessage(kTextMessage, R"({"channel":"deviceStatus","data":{}})"));
  auto status = (*conn)->ReadMessage();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->type, kTextMessage);
  EXPECT_EQ(status->data, R"({"channel":"deviceStatus","data":{"status":"approved"}})");

  // The master key arrives sealed under the device's key 2.
  ASSERT_TRUE((*conn)->WriteMessage(kTextMessage, R"({"channel":"deviceMetaKey","data":{}})"));
  auto meta = (*conn)->ReadMessage();
  ASSERT_TRUE(meta);
  auto sealed = core::Base64Decode(Envelope(*meta)["data"]["key"].get<std::string>()).value();
  // The layout is a 12-byte nonce, the ciphertext, which GCM keeps as long as the plaintext, and a
  // 16-byte tag: 12 + 32 + 16 = 60 bytes.
  ASSERT_EQ(sealed.size(), 12 + masterKey_.size() + 16);
  {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    core::Bytes plain(masterKey_.size());
    int len = 0;
    core::Bytes tag(sealed.end() - 16, sealed.end());
    // The nonce is read from the start of the sealed bytes. 12 is OpenSSL's default nonce length
    // for GCM, so none has to be set.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key2_.data(), sealed.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + 12, static_cast<int>(plain.size())), 1);
    // The tag has to be in place before the final call, which succeeds only if it matches; until
    // then the decrypted bytes are unauthenticated.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len), 1);
    EXPECT_EQ(plain, masterKey_);
  }

  ASSERT_TRUE((*conn)->WriteMessage(
      kTextMessage, R"({"channel":"user","data":{"users":[{"id":"alice","version":0},{"id":"bob","version":0}],"idType":"Username"}})"));
  auto users = (*conn)->ReadMessage();
  ASSERT_TRUE(users);
  // The JSON type keeps keys in their order of arrival, so this compares field order too. The
  // request said "alice" and the directory holds "Alice": the lookup ignores case.
  EXPECT_EQ(Envelope(*users)["data"].dump(),
            R"({"notFound":["bob"],"forbidden":null,"users":[{"id":"u1","username":"Alice","version":3}],"idType":"Username"})");

  auto [code, received] = sim_->Control(http::verb::get, "/received?channel=deviceStatus");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(received.dump(), Json::array({Json{{"uuid", kUuid}, {"channel", "deviceStatus"}, {"data", Json::object()}}}).dump());
  EXPECT_TRUE((*conn)->Close());
  // The second call finds closed_ already set on the io thread and returns success without
  // touching the socket.
  EXPECT_TRUE((*conn)->Close());
  EXPECT_FALSE((*conn)->ReadMessage());

  // Same device, signed with another key.
  auto bad = GetConnection(kUuid, "acme", sim_->Domain(), newKey().privateDerB64);
  ASSERT_FALSE(bad);
  // The status code reaches the message through the upgrade_declined branch of dialSteps, so TLS
  // had succeeded and the upgrade itself was refused.
  EXPECT_NE(bad.error().Message().find("401"), std::string::npos) << bad.error().Message();
  // An unknown device is refused the same way.
  auto stranger = GetConnection("someone-else", "acme", sim_->Domain(), key_.privateDerB64);
  ASSERT_FALSE(stranger);
  // Two refusals: the wrong key and the unknown device. The accepted dial is not counted.
  EXPECT_EQ(sim_->Control(http::verb::get, "/connections").second["rejected"], 2);
}

TEST_F(DialTest, ServerNotTrustedOrWrongNameFailsTls) {
  StartSim();
  // Replaces the CA file that StartSim has just set. The missing file does not fail the loading of
  // the roots; it shows only when the server's certificate cannot be verified.
  setenv("SSL_CERT_FILE", "/nonexistent", 1);
  auto untrusted = Dial();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls handshake"), std::string::npos) << untrusted.error().Message();
  // Trusted CA, but the certificate does not name 127.0.0.2.
  setenv("SSL_CERT_FILE", sim_->caFile.c_str(), 1);
  // The old simulator has to end first: the assignment in StartSim constructs the new one, on the
  // same state folder, before it destroys the old.
  sim_.reset();
  StartSim({"--listen", "0.0.0.0"});
  auto wrongName = GetConnection(kUuid, "acme", "127.0.0.2:" + std::to_string(sim_->wssPort),
                                 key_.privateDerB64);
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Message().find("tls handshake"), std::string::npos) << wrongName.error().Message();
}

TEST_F(DialTest, DeadlineEndsDialToSilentListener) {
  // Connects at TCP level (the backlog accepts), then never answers TLS.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  DialSettings s;
  s.handshakeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = GetConnection(kUuid, "acme", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                            key_.privateDerB64, s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("timed out"), std::string::npos) << conn.error().Message();
  // The lower bound, with some slack under 300 ms, shows that the dial waited for its deadline and
  // did not fail early for another reason.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// A stop abandons the dial whichever step it meets: the lookup (which may
// already be under way and then completes normally), the connect, or the
// TLS handshake with a peer that never answers.
TEST_F(DialTest, StopTokenAbandonsDialAtAnyStep) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  DialSettings s;
  s.handshakeTimeout = 10s;  // far beyond the stop: a missed stop shows as a time-out
  for (auto delay : {0ms, 1ms, 2ms, 5ms, 10ms, 20ms, 50ms, 200ms}) {
    for (int round = 0; round < 3; ++round) {
      std::stop_source stop;
      // Declared after the stop source, so it is joined before the source is destroyed in each
      // round.
      std::jthread stopper([&] {
        std::this_thread::sleep_for(delay);
        stop.request_stop();
      });
      auto start = std::chrono::steady_clock::now();
      auto conn = GetConnection(kUuid, "acme", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                                key_.privateDerB64, s, stop.get_token());
      ASSERT_FALSE(conn);
      // core::Is finds the cancellation inside the wrapped "dial: ..." error. A time-out is a
      // plain error of its own and would not match.
      EXPECT_TRUE(core::Is(conn.error(), core::ErrCanceled())) << delay.count() << " ms: " << conn.error().Message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << delay.count() << " ms";
    }
  }
}

TEST_F(DialTest, PingsKeepAliveSilentPeerTimesOut) {
  StartSim();
  DialSettings s;
  s.idleTimeout = 600ms;
  // A live peer answers pings: a read that waits longer than the idle time
  // still gets the message pushed later.
  auto live = Dial(s);
  ASSERT_TRUE(live) << live.error().Message();
  std::jthread pusher([&] {
    // 1500 ms is two and a half idle periods. Pings go out after 300 ms of quiet, so only answered
    // pings can keep the session open this long.
    std::this_thread::sleep_for(1500ms);
    sim_->Control(http::verb::post, "/push", Json{{"channel", "notifyDevice"}, {"data", {{"action", "fullsync"}}}});
  });
  auto pushed = (*live)->ReadMessage();
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->data, R"({"channel":"notifyDevice","data":{"action":"fullsync"}})");
  pusher.join();

  // A peer that stops reading never answers: the pending read ends.
  sim_->Control(http::verb::post, "/silence", Json{{"on", true}});
  // The upgrade must still succeed with silence switched on; the peer is then dropped by the 600
  // ms idle limit, not by the handshake deadline.
  auto dead = Dial(s);
  ASSERT_TRUE(dead) << dead.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto r = (*dead)->ReadMessage();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The io thread reads ahead of ReadMessage (past its 64-frame inbox here):
// frames still come one at a time in the order sent, and Close drops those
// not taken yet.
TEST_F(DialTest, FramesReadAheadComeInOrderAndCloseDropsTheRest) {
  StartSim();
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().Message();
  // An answer first, so that the simulator holds the session for the pushes.
  ASSERT_TRUE((*conn)->WriteMessage(kTextMessage, R"({"channel":"deviceStatus","data":{}})"));
  ASSERT_TRUE((*conn)->ReadMessage());
  // The status frame is still unreported, so reading ahead can pause after 63 pushes, at 64 held.
  // The first read below reports it (63 held); reports after 16 and 32 more frames leave 47 and
  // then 31, and at 31, under half, reading resumes.
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(sim_->Control(http::verb::post, "/push", Json{{"channel", "notifyDevice"}, {"data", {{"n", i}}}}).first,
              200);
  // Stops ten short of the 150 pushed, so that Close has frames left to drop.
  for (int i = 0; i < 140; ++i) {
    auto f = (*conn)->ReadMessage();
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_EQ(Envelope(*f)["data"]["n"], i);
  }
  EXPECT_TRUE((*conn)->Close());
  // Must give the error even if frames remain in the reader's own batch: ReadMessage checks the
  // closed flag before handing out the next one.
  EXPECT_FALSE((*conn)->ReadMessage());
}

TEST_F(DialTest, CloseFromAnotherThreadEndsPendingRead) {
  StartSim();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::jthread closer([&] {
    // Gives the main thread time to block in ReadMessage before the close arrives.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE((*conn)->Close());
  });
  EXPECT_FALSE((*conn)->ReadMessage());
  // Close set closed_ on the io thread before it ended the read, so this write, posted later to
  // the same thread, is refused without reaching the socket.
  EXPECT_FALSE((*conn)->WriteMessage(kTextMessage, "{}"));
}

TEST_F(DialTest, BadMessagesFailTheReadNamingTheCause) {
  StartSim();
  struct Case {
    std::string frame;
    const char* error;
  };
  const Case cases[] = {
      {R"({"channel":"command","data":{"script":")" + std::string(4096, 'x') + "\"}}",
       "websocket read: The WebSocket message exceeded the locally configured limit"},
      {"{\"channel\":\"command\",\"data\":\"\xff\xfe\"}",
       "websocket read: The WebSocket frame payload was not valid utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DialSettings s;
    s.readLimit = 1024;
    // A failed read ends the session, so each case needs a connection of its own.
    auto conn = Dial(s);
    ASSERT_TRUE(conn);
    ASSERT_EQ(sim_->ControlText(http::verb::post, "/push-raw", c.frame).first, 200);
    auto got = (*conn)->ReadMessage();
    ASSERT_FALSE(got);
    // The whole text is compared, Boost's wording included. It also checks that the teardown of
    // TlsStream does not replace the cause with a TLS shutdown error.
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// A CONNECT-only proxy for one tunnel; remembers the request line.
class TinyProxy {
 public:
  // The acceptor is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept.
  TinyProxy() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::jthread([this] { Serve(); });
  }
  ~TinyProxy() {
    // Wakes a blocking accept that never got a client.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Written before the 200 answer is sent, so a test may read it once a dial through the proxy has
  // succeeded.
  std::string requestLine;
  std::string proxyAuth;
  std::atomic<int> tunnels{0};

 private:
  void Serve() {
    boost::system::error_code ec;
    tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) return;
    asio::streambuf head;
    // This may read past the blank line, but the client sends nothing more until it has the
    // proxy's answer, so no tunnel bytes are lost in this buffer.
    asio::read_until(client, head, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&head);
    std::getline(in, requestLine);
    if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
    std::string hostPort = requestLine.substr(8, requestLine.find(' ', 8) - 8);
    auto colon = hostPort.rfind(':');
    tcp::socket upstream(io_);
    upstream.connect(tcp::endpoint(asio::ip::make_address(hostPort.substr(0, colon)),
                                   static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)))), ec);
    if (ec) return;
    ++tunnels;
    // Headers only: the dial rejects an answer with any bytes after the blank line.
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    pollfd fds[2] = {{client.native_handle(), POLLIN, 0}, {upstream.native_handle(), POLLIN, 0}};
    char buf[16384];
    for (;;) {
      // Ten quiet seconds end the tunnel. That also bounds the join in the destructor, whose
      // shutdown reaches only the listening socket.
      if (poll(fds, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // A hang-up is read as well, so that the read returns 0 and ends the loop.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        asio::write(i == 0 ? upstream : client, asio::buffer(buf, static_cast<size_t>(n)), ec);
        if (ec) return;
      }
    }
  }
  // Members are destroyed in reverse order: the thread, declared last, is joined before the
  // acceptor and the io_context it uses go away.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::jthread thread_;
};

TEST_F(DialTest, DialsThroughConnectProxyUnlessNoProxyMatches) {
  StartSim();
  {
    TinyProxy proxy;
    // The lower-case name here and the upper-case one below cover both spellings.
    setenv("https_proxy", proxy.Url().c_str(), 1);
    auto conn = Dial();
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(proxy.requestLine, "CONNECT " + sim_->Domain() + " HTTP/1.1");
    ASSERT_TRUE((*conn)->WriteMessage(kTextMessage, R"({"channel":"deviceStatus","data":{}})"));
    auto r = (*conn)->ReadMessage();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->data.find("approved"), std::string::npos);
    (*conn)->Close();
  }
  TinyProxy unused;
  setenv("HTTPS_PROXY", unused.Url().c_str(), 1);
  // The entry has no port while the dialled address has one, and a space follows the comma; it
  // must match all the same.
  setenv("no_proxy", "example.com, 127.0.0.1", 1);
  auto direct = Dial();
  ASSERT_TRUE(direct) << direct.error().Message();
  // A direct dial alone could hide a tunnel through the proxy; the zero count rules that out.
  EXPECT_EQ(unused.tunnels, 0);
}

}  // namespace
}  // namespace websocket
