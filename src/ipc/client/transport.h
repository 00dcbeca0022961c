#pragma once
// The client's connection on each platform (transport_<os>.cpp): a Unix
// stream socket on Linux, the named pipe on Windows.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/channel.h"

namespace ipc::client {

#ifdef _WIN32
inline constexpr std::string_view kDefaultAddress = R"(\\.\pipe\mervane-service)";
#else
inline constexpr std::string_view kDefaultAddress = "/run/mervane-service.sock";
#endif

// `cause` with ErrTransport in its chain.
core::Error Transport(const core::Error& cause);

// Connects to `address`; `timeout` is the per-step limit of the connection
// (zero: none), `first` the limit of the connect itself. A refused or
// missing server is a transport failure.
core::Result<NativeConn> Open(const std::string& address, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds first);
core::Status SendAll(NativeConn c, std::string_view bytes);
void CloseConn(NativeConn c);

// Frames over the connection (not owned), as StringIpc reads and writes
// them. Every read and write ends by the time given last to SetDeadline
// (none: no limit), however the peer's bytes arrive; a deadline that passes
// is a transport failure.
class Frames : public IChannel {
 public:
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};
std::unique_ptr<Frames> NewFrames(NativeConn c);

}  // namespace ipc::client
