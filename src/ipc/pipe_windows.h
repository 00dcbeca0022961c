#pragma once
// Named pipe connections of the sign-in service on Windows: byte mode,
// overlapped I/O, a time limit per handle, the listening instances and the
// identity of the process at the other end. Windows only.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ipc::pipe {

// \\.\pipe\mervane-service
inline constexpr std::string_view kDefaultName = R"(\\.\pipe\mervane-service)";

// Each later read and write on `h` gives up after `d` (zero: no limit).
void SetTimeouts(HANDLE h, std::chrono::milliseconds d);
// Forgets the limit of a handle about to be closed.
void Forget(HANDLE h);

// Some bytes; 0 at the end of the stream (the other end closed or was
// disconnected).
core::Result<size_t> Read(HANDLE h, char* p, size_t n);
core::Status Write(HANDLE h, std::string_view bytes);

// Ends the server side of a connection: pending and later reads and writes
// fail at once. Any thread.
void Shutdown(HANDLE h);

// The client of a server-side handle, as the connection itself says: the
// token the client connected with (identification level), read while
// impersonating it, so no process id can be swapped in between.
struct Peer {
  std::string sid;      // the token's user, e.g. S-1-5-21-...-1001
  bool system = false;  // LocalSystem or an enabled member of Administrators
};
core::Result<Peer> PeerOf(HANDLE h);
// Replaces how PeerOf identifies a client (Wine gives a test no second
// account); an empty function puts the token reading back.
void SetPeerOfForTest(std::function<core::Result<Peer>(HANDLE)> f);

// Whether the server end of a client handle is LocalSystem's: the server
// process (GetNamedPipeServerProcessId) runs as S-1-5-18. Connect checks it
// before anything is sent, so a process that took the pipe's name first
// learns nothing.
core::Status CheckServer(HANDLE h);
// What CheckServer falls back on where this account may not open the
// server's process (an ordinary user and a LocalSystem service): the pipe's
// owner, LocalSystem or the Administrators (a test's expected account).
core::Status CheckServerByOwner(HANDLE h);
// The account a server must run as from now on in this process, a SID
// ("": LocalSystem again). Only a test program calls it, in process: under
// Wine the server is the test's own account. Nothing outside the process
// can set it.
void ExpectServerAccountForTest(std::string sid);
// The SID of this process's own account.
core::Result<std::string> OwnAccountSid();

// The server's instances of one pipe name. At most kMaxInstances exist;
// every local user may connect, no remote client. Creation fails when
// another process serves the name. One thread accepts; Stop may come from
// any thread.
class Listener {
 public:
  static constexpr int kMaxInstances = 255;
  static core::Result<std::unique_ptr<Listener>> Create(const std::string& name);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connected server-side handle, owned by the caller (close it
  // with CloseHandle after Forget); an error once Stop has been called.
  core::Result<HANDLE> Accept();
  void Stop();

 private:
  Listener(std::string name, HANDLE stop);
  core::Status nextInstance(bool first);
  std::string name_;
  HANDLE stop_;                         // manual-reset event
  HANDLE next_ = INVALID_HANDLE_VALUE;  // the instance waiting for a client
};

// Connects to the pipe `name` as a client, waiting up to `timeout` (zero:
// no limit) while every instance is busy, and refuses a server CheckServer
// refuses. The server may only identify this process, never act as it.
core::Result<HANDLE> Connect(const std::string& name, std::chrono::milliseconds timeout);

}  // namespace ipc::pipe
