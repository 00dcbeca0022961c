// The system's roots are OpenSSL's default file and folder.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "websocket/connection_internal.h"

namespace websocket {

core::Status loadSystemRoots(ssl_ctx_st* tls) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(tls) != 1) {
    const char* why = ERR_reason_error_string(ERR_peek_last_error());
    return core::Fail(core::Errorf("tls: load system roots: {}", why ? why : "unknown error"));
  }
  return core::Ok();
}

}  // namespace websocket
