#pragma once
// The simulator's own throw-away CA and its server certificate for loopback.
#include <string>

#include "core/error.h"

namespace cloudsim {

struct CertFiles {
  std::string caCert;      // PEM, the file a client trusts through SSL_CERT_FILE
  std::string serverCert;  // PEM chain: server certificate
  std::string serverKey;   // PEM private key, mode 0600
};

// Loads the files from `dir` when all four exist, otherwise makes a new CA
// and a server certificate for "localhost", 127.0.0.1 and ::1 there.
core::Result<CertFiles> LoadOrCreateCerts(const std::string& dir);

}  // namespace cloudsim
