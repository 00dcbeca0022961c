#include "ipc/pipe_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "core/win32.h"

namespace ipc::pipe {
namespace {

// Serves both as the size of the pipe's buffers and as the cap on a single read or write.
constexpr DWORD kBufferSize = 65536;

// Administrators and the system: everything. Other local users may read and
// write, but not create instances of the pipe (0x12019b is read and write
// without FILE_CREATE_PIPE_INSTANCE); network logons are refused.
constexpr wchar_t kSecurity[] = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)(A;;0x12019b;;;IU)";

std::mutex timeoutsMu;
// Hold timeoutsMu for as long as the returned reference is in use.
std::map<HANDLE, std::chrono::milliseconds>& timeouts() {
  static std::map<HANDLE, std::chrono::milliseconds> t;
  return t;
}

DWORD timeoutOf(HANDLE h) {
  std::lock_guard l(timeoutsMu);
  auto it = timeouts().find(h);
  // A missing entry and a limit of zero or less both mean waiting without end.
  if (it == timeouts().end() || it->second.count() <= 0) return INFINITE;
  // INFINITE itself is kept out of reach: a limit of 5,000,000,000 ms becomes 4,294,967,294 ms,
  // still a finite wait.
  return static_cast<DWORD>(std::min<long long>(it->second.count(), INFINITE - 1));
}

struct Event {
  // Manual reset, so a wait that sees the signal does not consume it before GetOverlappedResult
  // looks.
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

// One overlapped read or write, bounded by the handle's limit. The error
// code, 0 on success; ERROR_TIMEOUT when the limit passed.
DWORD transfer(HANDLE h, bool write, void* p, DWORD n, DWORD& done) {
  done = 0;
  Event ev;
  if (ev.h == nullptr) return ::GetLastError();
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  const BOOL ok = write ? ::WriteFile(h, p, n, nullptr, &ov) : ::ReadFile(h, p, n, nullptr, &ov);
  DWORD err = ok ? 0 : ::GetLastError();
  bool late = false;
  if (ok || err == ERROR_IO_PENDING) {
    // The limit covers this one transfer and is looked up as the wait begins, so a change made
    // later does not affect it.
    if (!ok && ::WaitForSingleObject(ev.h, timeoutOf(h)) == WAIT_TIMEOUT) {
      late = true;
      ::CancelIoEx(h, &ov);
    }
    // Waits even after a cancel, because the system may use ov and the caller's buffer until the
    // operation has ended. It also supplies the byte count for transfers that finished at once.
    err = ::GetOverlappedResult(h, &ov, &done, TRUE) ? 0 : ::GetLastError();
  }
  // A transfer that completed just ahead of the cancel keeps its success and its bytes. An abort
  // without a timeout, such as one from Shutdown, stays ERROR_OPERATION_ABORTED.
  if (late && err == ERROR_OPERATION_ABORTED) err = ERROR_TIMEOUT;
  return err;
}

std::wstring wide(const std::string& name) { return core::Widen(name); }

core::Result<std::string> sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return core::Fail(core::LastWinError("ConvertSidToStringSid", "peer"));
  std::string s = core::Narrow(text);
  ::LocalFree(text);
  return s;
}

// Asks twice: the first call fails but reports the size needed, the second fills the buffer. SIDs
// in the result point into that buffer, so it must outlive them.
core::Result<std::vector<unsigned char>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, what, buf.data(), size, &size))
    return core::Fail(core::LastWinError("GetTokenInformation", "peer"));
  return buf;
}

// An enabled membership of the Administrators group (a filtered token of a
// non-elevated administrator holds it for denial only).
bool enabledAdministrator(HANDLE token) {
  auto groups = tokenInfo(token, TokenGroups);
  // A failed lookup counts as not being an administrator, so errors never raise the peer's
  // privilege.
  if (!groups) return false;
  unsigned char adminBuf[SECURITY_MAX_SID_SIZE];
  DWORD adminSize = sizeof adminBuf;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminBuf, &adminSize)) return false;
  const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < g->GroupCount; ++i) {
    const auto& a = g->Groups[i];
    if ((a.Attributes & SE_GROUP_ENABLED) != 0 && ::EqualSid(a.Sid, adminBuf)) return true;
  }
  return false;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

// One limit serves both directions; zero or less removes it.
void SetTimeouts(HANDLE h, std::chrono::milliseconds d) {
  std::lock_guard l(timeoutsMu);
  timeouts()[h] = d;
}

// Call this when the handle is closed: Windows reuses handle values, and a later connection would
// inherit the old limit.
void Forget(HANDLE h) {
  std::lock_guard l(timeoutsMu);
  timeouts().erase(h);
}

// May return fewer bytes than asked, at most 65536 per call. A peer that has gone away reads as 0
// bytes, the end of the stream, while a timeout is an error.
core::Result<size_t> Read(HANDLE h, char* p, size_t n) {
  DWORD got = 0;
  const DWORD err = transfer(h, false, p, static_cast<DWORD>(std::min<size_t>(n, kBufferSize)), got);
  if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) return size_t{0};
  if (err != 0) return core::Fail(core::WinError("read", "ipc connection", err));
  return static_cast<size_t>(got);
}

// Sends everything or fails: 150,000 bytes go out as 65,536, 65,536 and 18,928. The time limit
// applies to each chunk, not the whole, and after an error part of the data may already be sent.
core::Status Write(HANDLE h, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kBufferSize));
    const DWORD err = transfer(h, true, const_cast<char*>(bytes.data() + done), chunk, n);
    if (err != 0) return core::Fail(core::WinError("write", "ipc connection", err));
    done += n;
  }
  return {};
}

// Disconnecting discards bytes the client has not yet read. The handle stays open and is still the
// caller's to close.
void Shutdown(HANDLE h) {
  // Later transfers fail once disconnected; the pending ones are cancelled.
  ::DisconnectNamedPipe(h);
  ::CancelIoEx(h, nullptr);
}

namespace {
std::mutex peerOfMu;
std::function<core::Result<Peer>(HANDLE)> peerOfForTest;  // guarded by peerOfMu
}  // namespace

// An empty function restores the real lookup.
void SetPeerOfForTest(std::function<core::Result<Peer>(HANDLE)> f) {
  std::lock_guard l(peerOfMu);
  peerOfForTest = std::move(f);
}

// The calling thread wears the client's token only between the
// impersonation and RevertToSelf; a thread that cannot revert would go on
// as the client, so that ends the process (as RevertToSelf's page asks).
core::Result<Peer> PeerOf(HANDLE h) {
  {
    std::lock_guard l(peerOfMu);
    if (peerOfForTest) return peerOfForTest(h);
  }
  if (!::ImpersonateNamedPipeClient(h))
    return core::Fail(core::LastWinError("ImpersonateNamedPipeClient", "ipc connection"));
  Handle token;
  // As self: an identification-level token cannot open itself.
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token.h);
  const DWORD err = opened ? 0 : ::GetLastError();
  if (!::RevertToSelf()) std::abort();
  if (!opened) return core::Fail(core::WinError("OpenThreadToken", "ipc connection", err));
  auto user = tokenInfo(token.h, TokenUser);
  if (!user) return core::Fail(user.error());
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
  auto text = sidText(sid);
  if (!text) return core::Fail(text.error());
  Peer peer;
  peer.sid = std::move(*text);
  peer.system = ::IsWellKnownSid(sid, WinLocalSystemSid) || enabledAdministrator(token.h);
  return peer;
}

namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
std::mutex serverAccountMu;
std::string serverAccountForTest;  // guarded by serverAccountMu; "" is LocalSystem

std::string expectedServer() {
  std::lock_guard l(serverAccountMu);
  return serverAccountForTest.empty() ? std::string(kLocalSystem) : serverAccountForTest;
}

// The token's user of `process`; nullopt when this account may not look.
core::Result<std::optional<std::string>> processAccountSid(HANDLE process, const std::string& what) {
  Handle token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token.h)) {
    if (::GetLastError() == ERROR_ACCESS_DENIED) return std::optional<std::string>();
    return core::Fail(core::LastWinError("OpenProcessToken", what));
  }
  auto user = tokenInfo(token.h, TokenUser);
  if (!user) return core::Fail(user.error());
  auto sid = sidText(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
  if (!sid) return core::Fail(sid.error());
  return std::optional<std::string>(std::move(*sid));
}

core::Result<std::string> objectOwner(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err =
      ::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return core::Fail(core::WinError("GetSecurityInfo", "ipc connection", err));
  auto text = owner ? sidText(owner) : core::Result<std::string>(std::string("(none)"));
  ::LocalFree(sd);
  return text;
}

}  // namespace

void ExpectServerAccountForTest(std::string sid) {
  std::lock_guard l(serverAccountMu);
  serverAccountForTest = std::move(sid);
}

core::Result<std::string> OwnAccountSid() {
  auto sid = processAccountSid(::GetCurrentProcess(), "own process");
  if (!sid) return core::Fail(sid.error());
  if (!*sid) return core::Fail(core::WinError("OpenProcessToken", "own process", ERROR_ACCESS_DENIED));
  return **sid;
}

core::Status CheckServerByOwner(HANDLE h) {
  const std::string want = expectedServer();
  auto owner = objectOwner(h);
  if (!owner) return core::Fail(owner.error());
  // A LocalSystem process may own what it makes as SYSTEM or as the
  // Administrators; no ordinary account can give an object either owner.
  if (*owner == want || (want == kLocalSystem && *owner == "S-1-5-32-544")) return {};
  return core::Fail(core::Errorf("pipe owned by {}, not by {}: refused", *owner, want));
}

// An ordinary account may not look into a LocalSystem process: then the
// pipe's owner, which its creator's token gave it, tells instead.
core::Status CheckServer(HANDLE h) {
  const std::string want = expectedServer();
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(h, &pid))
    return core::Fail(core::LastWinError("GetNamedPipeServerProcessId", "ipc connection"));
  const std::string what = "pipe server " + std::to_string(pid);
  Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (process.h == nullptr) {
    if (::GetLastError() == ERROR_ACCESS_DENIED) return CheckServerByOwner(h);
    return core::Fail(core::LastWinError("OpenProcess", what));
  }
  auto sid = processAccountSid(process.h, what);
  if (!sid) return core::Fail(sid.error());
  if (!*sid) return CheckServerByOwner(h);
  if (**sid != want) return core::Fail(core::Errorf("{} runs as {}, not as {}: refused", what, **sid, want));
  return {};
}

// ---- Listener ----------------------------------------------------------------

Listener::Listener(std::string name, HANDLE stop) : name_(std::move(name)), stop_(stop) {}

// The listener owns both handles, so no Accept may still be running here.
Listener::~Listener() {
  if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
  ::CloseHandle(stop_);
}

core::Result<std::unique_ptr<Listener>> Listener::Create(const std::string& name) {
  // The first-instance flag is the real guard; the probe also catches a
  // server where that flag is not enforced.
  if (::WaitNamedPipeW(wide(name).c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return core::Fail(core::Errorf("listen pipe {}: address already in use", name));
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return core::Fail(core::LastWinError("CreateEvent", name));
  std::unique_ptr<Listener> l(new Listener(name, stop));
  if (auto st = l->nextInstance(true); !st) return core::Fail(st.error());
  return l;
}

core::Status Listener::nextInstance(bool first) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecurity, SDDL_REVISION_1, &sd, nullptr))
    return core::Fail(core::LastWinError("ConvertStringSecurityDescriptorToSecurityDescriptor", name_));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  next_ = ::CreateNamedPipeW(wide(name_).c_str(), open,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             kMaxInstances, kBufferSize, kBufferSize, 0, &sa);
  // Saved before LocalFree, which could overwrite the last error.
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (next_ == INVALID_HANDLE_VALUE) {
    if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY))
      return core::Fail(core::Errorf("listen pipe {}: address already in use", name_));
    return core::Fail(core::WinError("CreateNamedPipe", name_, err));
  }
  return {};
}

// Calls must not overlap, since next_ has no lock; Stop may come from another thread.
core::Result<HANDLE> Listener::Accept() {
  auto closed = [&] { return core::Fail(core::Errorf("accept pipe {}: use of closed network connection", name_)); };
  for (;;) {
    if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return closed();
    // Every instance may be taken (the caller holds connections back at
    // the limit): a closed connection frees one.
    if (next_ == INVALID_HANDLE_VALUE) {
      if (auto st = nextInstance(false); !st) return core::Fail(st.error());
    }
    Event ev;
    if (ev.h == nullptr) return core::Fail(core::LastWinError("CreateEvent", name_));
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    DWORD err = ::ConnectNamedPipe(next_, &ov) ? 0 : ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      const HANDLE waits[2] = {ev.h, stop_};
      // If both events are set, the lower index wins and the connection is delivered; the next
      // call then reports the stop.
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(next_, &ov);
      DWORD unused = 0;
      err = ::GetOverlappedResult(next_, &ov, &unused, TRUE) ? 0 : ::GetLastError();
    }
    if (err == ERROR_OPERATION_ABORTED) return closed();
    if (err == ERROR_NO_DATA) {
      // The client came and went before the accept: serve the next one.
      ::DisconnectNamedPipe(next_);
      continue;
    }
    // ERROR_PIPE_CONNECTED is a success: the client arrived between the creation of the instance
    // and this call.
    if (err != 0 && err != ERROR_PIPE_CONNECTED) return core::Fail(core::WinError("ConnectNamedPipe", name_, err));
    HANDLE got = next_;
    // Cleared before the replacement is made, since nextInstance can fail without touching next_,
    // which would leave the caller's handle here to be closed twice. That failure is ignored; the
    // next Accept tries again and reports it.
    next_ = INVALID_HANDLE_VALUE;
    // The next client finds an instance at once, unless the limit is reached.
    (void)nextInstance(false);
    return got;
  }
}

// The event is never reset, so every later Accept fails too.
void Listener::Stop() { ::SetEvent(stop_); }

// ---- client --------------------------------------------------------------------

core::Result<HANDLE> Connect(const std::string& name, std::chrono::milliseconds timeout) {
  const std::wstring w = wide(name);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Identification only: a server cannot act as this process.
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (auto st = CheckServer(h); !st) {
        ::CloseHandle(h);
        return core::Fail(core::Wrapf("connect {}: {}", name, st.error()));
      }
      return h;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return core::Fail(core::WinError("connect", name, err));
    DWORD wait = NMPWAIT_WAIT_FOREVER;
    if (timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return core::Fail(core::WinError("connect", name, ERROR_SEM_TIMEOUT));
      wait = static_cast<DWORD>(left.count());
    }
    if (!::WaitNamedPipeW(w.c_str(), wait) && ::GetLastError() == ERROR_SEM_TIMEOUT)
      return core::Fail(core::WinError("connect", name, ERROR_SEM_TIMEOUT));
  }
}

}  // namespace ipc::pipe
