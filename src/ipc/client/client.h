#pragma once
// A client of the agent's sign-in socket: connects with a time limit, frames
// messages, signs a user in with SRP-6a (the directory's "sha256" password
// scheme) and then talks AES-256-GCM, and calls the actions.
//
// Used by plenx-signin and the PAM module. A Client belongs to one thread.
// Nothing here logs; the password is used only to derive x and is never
// kept. Transport failures (connect, read, write, a reply that is not JSON)
// are errors; whatever the agent answers, success or not, is an Answer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ipc::client {

using core::json::Json;

// $PLENX_PIPE_PATH, else /run/mervane-service.sock.
std::string DefaultSocketPath();

// One answer of the agent.
struct Answer {
  bool success = false;
  int code = 0;        // from "error" (handshake) or "data" (actions); 0 if none
  std::string reason;  // likewise
  Json json;           // the whole answer

  // 0 on success, else the code, else 1.
  int ExitCode() const;
};

// In the cause chain of every transport failure: the socket is missing or
// refuses, a read or write failed or timed out, the agent closed the
// connection. Answers the client cannot follow do not carry it.
const core::Error& ErrTransport();

class Client {
 public:
  // Connects to the socket at `path`. `timeout` bounds the connect and each
  // later read and write (zero: no limit); `deadline`, when given, bounds
  // everything this client does, all round trips together.
  static core::Result<std::unique_ptr<Client>> Connect(
      const std::string& path, std::chrono::milliseconds timeout,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The four exchanges of a sign-in. The answer of the first step that was
  // refused is returned; after a successful last step every later message
  // is encrypted under the new session key.
  core::Result<Answer> Auth(std::string_view username, std::string_view password);
  // One action; `data` absent leaves "data" out of the request.
  core::Result<Answer> Call(std::string_view action, const std::optional<Json>& data);
  // Sends one message as it stands (through the encryption once signed in)
  // and reads one answer.
  core::Result<Answer> Exchange(std::string_view msg);
  // Sends bytes on the socket as they stand, without framing or encryption.
  core::Status SendRaw(std::string_view bytes);
  // Reads one answer.
  core::Result<Answer> Receive();

  bool SignedIn() const;

  struct Conn;

 private:
  explicit Client(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c_;
};

}  // namespace ipc::client
