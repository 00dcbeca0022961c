// The system's roots are OpenSSL's default file and folder.
#include "websocket/connection_internal.h"

namespace websocket {

core::Status loadSystemRoots(ssl_ctx_st* tls) { return loadDefaultRoots(tls); }

}  // namespace websocket
