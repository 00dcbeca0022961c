// The floor of the agent's start-up to a connected session: a program that
// links only what a TLS WebSocket client needs, verifies the server's
// certificate and sends one upgrade request. The simulator declines it (no
// device credentials) after the same round trips the agent's upgrade takes.
// Usage: handshake_floor PORT PATH
#include <cstdio>
#include <string>
#include <utility>  // before Asio, whose awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  if (argc != 3) {
    std::fprintf(stderr, "usage: handshake_floor PORT PATH\n");
    return 2;
  }
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> s(io, tls);
  beast::get_lowest_layer(s).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))));
  ::SSL_set_tlsext_host_name(s.next_layer().native_handle(), "localhost");
  s.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  s.next_layer().handshake(asio::ssl::stream_base::client);
  beast::error_code ec;
  s.handshake(std::string("localhost:") + argv[1], argv[2], ec);
  // Declined is the expected outcome; anything before it failed loudly.
  return 0;
}
