#pragma once
// The client's connection on each platform (transport_<os>.cpp): a Unix
// stream socket on Linux, the named pipe on Windows.
#include <chrono>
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
// Each later read and write gives up after `limit` (zero: no limit).
void SetLimits(NativeConn c, std::chrono::milliseconds limit);
core::Status SendAll(NativeConn c, std::string_view bytes);
void CloseConn(NativeConn c);

}  // namespace ipc::client
