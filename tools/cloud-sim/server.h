#pragma once
// The simulated cloud service: a TLS WebSocket endpoint for devices and a
// plain-HTTP control endpoint on loopback, both on one io thread.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "certs.h"
#include "directory.h"

namespace cloudsim {

struct ServerOptions {
  std::string listen = "127.0.0.1";
  uint16_t wssPort = 0;
  uint16_t controlPort = 0;
  bool verbose = false;
};

struct BoundPorts {
  uint16_t wss = 0;
  uint16_t control = 0;
};

class Server {
 public:
  Server(Directory dir, CertFiles certs, ServerOptions opts);
  ~Server();
  core::Result<BoundPorts> Bind();
  // Serves until SIGINT/SIGTERM or POST /shutdown.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloudsim
