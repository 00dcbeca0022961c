/*
 * Makes one TLS connection to the cloud address and reports how far it got. ProbeCloud splits the
 * address, sets up the trusted roots, lets dial open a TCP socket within the timeout, and then
 * does a blocking handshake that verifies both the certificate chain and the host name. Each
 * failure becomes a fault with the text of the step that failed. No application data is sent.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/unique_fd.h"

namespace plenxctl {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
std::string tlsError() {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // stale one. With an empty queue the default text is returned, and ProbeCloud compares against
  // exactly that text.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void splitDomain(const std::string& domain, std::string& host, std::string& port) {
  port = "443";
  host = domain;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8443" gives host "::1"
  // and port "8443", and "[::1]" keeps port 443.
  if (!domain.empty() && domain.front() == '[') {
    const auto close = domain.find(']');
    host = domain.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < domain.size() && domain[close + 1] == ':')
      port = domain.substr(close + 2);
  } else if (auto colon = domain.rfind(':'); colon != std::string::npos) {
    host = domain.substr(0, colon);
    port = domain.substr(colon + 1);
  }
}

// A non-blocking connect bounded by `timeout`, to the first address that takes it.
int dial(const std::string& host, const std::string& port, std::chrono::seconds timeout, std::string& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    why = fmt::format("resolve {}: {}", host, gai_strerror(rc));
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(list, freeaddrinfo);
  // Each address gets the full timeout, so with 10 seconds two silent addresses can take 20. A
  // later failure overwrites the text of an earlier one.
  for (auto* a = list; a; a = a->ai_next) {
    core::UniqueFd s{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.get() < 0) continue;
    int rc = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally ends here. The socket turns writable on failure as well as
    // on success, so SO_ERROR has to be read to learn the outcome.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s.get(), POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
      if (rc == 0) {
        why = "connect: timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc < 0 || err != 0) {
        why = fmt::format("connect: {}", std::strerror(rc < 0 ? errno : err));
        continue;
      }
    } else if (rc != 0) {
      why = fmt::format("connect: {}", std::strerror(errno));
      continue;
    }
    // Released from its holder, which would otherwise close it on return; the caller now owns the
    // descriptor.
    const int fd = s.release();
    return fd;
  }
  return -1;
}

}  // namespace

ProbeResult ProbeCloud(const std::string& domain, const std::string& caFile, std::chrono::seconds timeout) {
  std::string host, port;
  splitDomain(domain, host, port);
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {ProbeFault::kOther, tlsError()};
  // The agent's trust: OpenSSL's default roots (SSL_CERT_FILE honoured) and the CA file.
  SSL_CTX_set_default_verify_paths(ctx.get());
  // A CA file that does not load counts as a trust problem and ends the probe before any
  // connection is made.
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1)
    return {ProbeFault::kUntrusted, fmt::format("cannot load {}: {}", caFile, tlsError())};
  // With peer verification on, a bad certificate makes SSL_connect itself fail, and the verify
  // result then holds the reason.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::string why;
  // Declared before the SSL object, so it is destroyed after it. SSL_set_fd does not take
  // ownership, and this holder closes the socket.
  core::UniqueFd sock{dial(host, port, timeout, why)};
  if (sock.get() < 0) return {ProbeFault::kUnreachable, why};
  // The handshake below blocks; a receive/send timeout bounds it.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return {ProbeFault::kOther, tlsError()};
  unsigned char ip[16];
  // An IP address is matched against the certificate's address entries and a name against its host
  // names. The server name extension carries names only, so it is left out for an address.
  const bool literal = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // Without an expected name the handshake would accept any certificate from a trusted authority,
  // so the probe stops here.
  if (named != 1) return {ProbeFault::kOther, tlsError()};
  if (!literal) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set_fd(ssl.get(), sock.get());
  if (SSL_connect(ssl.get()) != 1) {
    // The verify result is looked at first, because it separates a rejected certificate from a
    // broken or timed-out handshake.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) return {ProbeFault::kUntrusted, X509_verify_cert_error_string(verify)};
    const std::string e = tlsError();
    // With nothing in the OpenSSL queue the cause lies in the socket, for instance an expired
    // receive timeout, so errno supplies the text.
    return {ProbeFault::kUnreachable, fmt::format("TLS handshake: {}", e == "unknown error" ? std::strerror(errno) : e)};
  }
  SSL_shutdown(ssl.get());
  return {};
}

}  // namespace plenxctl
