#include "ipc/client/transport.h"
#include "ipc/pipe_windows.h"

namespace ipc::client {

core::Result<NativeConn> Open(const std::string& name, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds first) {
  auto h = pipe::Connect(name, first);
  if (!h) return core::Fail(Transport(h.error()));
  // A zero `first` falls back to the per-step limit.
  pipe::SetTimeouts(*h, first.count() > 0 ? first : timeout);
  return *h;
}

core::Status SendAll(NativeConn h, std::string_view bytes) { return pipe::Write(h, bytes); }

namespace {

// The framing arms each wait of a read or write with what is left of the
// deadline, so a peer that trickles part of a frame gains nothing.
class PipeFrames final : public Frames {
 public:
  explicit PipeFrames(HANDLE h) : ipc_(h, kFrameSeparator) {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    ipc_.SetDeadline(deadline);
  }
  core::Result<std::optional<std::string>> Read() override { return ipc_.Read(); }
  core::Status Write(std::string_view msg) override { return ipc_.Write(msg); }

 private:
  StringIpc ipc_;
};

}  // namespace

std::unique_ptr<Frames> NewFrames(NativeConn h) { return std::make_unique<PipeFrames>(h); }

void CloseConn(NativeConn h) {
  // Forget runs while the handle is open, since Windows may reuse its value after the close.
  pipe::Forget(h);
  ::CloseHandle(h);
}

}  // namespace ipc::client
