#pragma once
// Whole messages over a byte stream: frames ended by a fixed 13-byte
// separator (StringIpc), an ordered chain of transforming stages
// (ChannelPipe), and the AES-256-GCM stage used after sign-in
// (EncryptedChannel: nonce(12) || ciphertext || tag(16), no additional data).
//
// Every object here belongs to one connection and is used by one thread at a
// time; none takes a lock. A message is a byte string held in std::string.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace logger {
class Logger;
}

namespace ipc {

// Ends every frame on the socket and the pipe (both ends must agree on it).
inline constexpr std::string_view kFrameSeparator = "^^8894*5359^^";
inline constexpr size_t kInitialBuffer = 4096;
inline constexpr size_t kMaxBuffer = 65536;
// Largest frame before its separator.
inline constexpr size_t kMaxFrame = kMaxBuffer - kFrameSeparator.size();
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPlaintext = kMaxFrame - kNonceSize - kTagSize;

// A channel of whole messages. Read gives none (no error) at the clean end of
// the stream.
class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual core::Result<std::optional<std::string>> Read() = 0;
  virtual core::Status Write(std::string_view msg) = 0;
};

// A stage that transforms one message each way.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual core::Result<std::string> Read(std::string_view in) = 0;
  virtual core::Result<std::string> Write(std::string_view out) = 0;
};

// The operating system's handle of one connection: a stream socket, or on
// Windows a named pipe handle opened for overlapped I/O.
#ifdef _WIN32
using NativeConn = void*;
#else
using NativeConn = int;
#endif

// Frames over a connected stream (not owned; the caller closes it).
// A frame longer than kMaxFrame fails the read ("token too long"); bytes
// after the last separator at the end of the stream are the last frame.
class StringIpc final : public IChannel {
 public:
  // Write failures are logged (error text alone) when `log` is given.
  StringIpc(NativeConn fd, std::string_view separator, logger::Logger* log = nullptr);
  ~StringIpc() override;
  StringIpc(const StringIpc&) = delete;
  StringIpc& operator=(const StringIpc&) = delete;
  core::Result<std::optional<std::string>> Read() override;
  // The message and the separator in one write.
  core::Status Write(std::string_view msg) override;
  // Every later read and write ends by `at`: each wait of the platform's side
  // is armed with what is left, so a peer that trickles bytes gains nothing.
  // None: no limit of its own (the descriptor's own time-outs hold).
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> at) { deadline_ = at; }
  // Whether a read or write failed because the deadline had passed.
  bool DeadlinePassed() const { return deadlinePassed_; }

 private:
  NativeConn m_;
  std::string t_;
  logger::Logger* log_;
  std::vector<char> buf_;
  size_t start_ = 0;    // first held byte
  size_t end_ = 0;      // one past the last held byte
  size_t scanned_ = 0;  // held bytes before this hold no separator start
  bool eof_ = false;
  bool spin_ = true;  // false once the descriptor turned out not to be a socket
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool deadlinePassed_ = false;
  // What is left of the deadline (none: no deadline); an error once it passed.
  core::Result<std::optional<std::chrono::milliseconds>> left();
  // The platform's side (string_ipc_<os>.cpp): 0 bytes at the end of the
  // stream.
  core::Result<size_t> readSome(char* p, size_t n);
  core::Status writeAll(std::string_view bytes);
};

// Passes incoming messages through the stages in order, outgoing ones in
// reverse order; the first stage error is returned and nothing is written.
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(IChannel& c, std::vector<std::unique_ptr<IPipe>> stages = {});
  void AddPipe(std::unique_ptr<IPipe> stage);
  size_t Stages() const { return d_.size(); }
  core::Result<std::optional<std::string>> Read() override;
  core::Status Write(std::string_view msg) override;

 private:
  IChannel& c_;
  std::vector<std::unique_ptr<IPipe>> d_;
};

// AES-GCM under a 16, 24 or 32-byte key, a fresh random nonce per message.
class EncryptedChannel final : public IPipe {
 public:
  static core::Result<std::unique_ptr<EncryptedChannel>> New(std::span<const uint8_t> key);
  ~EncryptedChannel() override;
  core::Result<std::string> Read(std::string_view frame) override;
  core::Result<std::string> Write(std::string_view plaintext) override;

  struct Cipher;

 private:
  explicit EncryptedChannel(std::unique_ptr<Cipher> c);
  std::unique_ptr<Cipher> block_;
};

}  // namespace ipc
