#include "ipc/client/transport.h"
#include "ipc/pipe_windows.h"

#include <algorithm>

namespace ipc::client {

core::Result<NativeConn> Open(const std::string& name, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds first) {
  auto h = pipe::Connect(name, first);
  if (!h) return core::Fail(Transport(h.error()));
  pipe::SetTimeouts(*h, first.count() > 0 ? first : timeout);
  return *h;
}

core::Status SendAll(NativeConn h, std::string_view bytes) { return pipe::Write(h, bytes); }

namespace {

// The pipe's own time-outs, set to what is left before each step: a read
// that returns part of a frame may still wait again that long.
class PipeFrames final : public Frames {
 public:
  explicit PipeFrames(HANDLE h) : h_(h), ipc_(h, kSpliter) {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    if (!deadline) return pipe::SetTimeouts(h_, std::chrono::milliseconds(0));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    pipe::SetTimeouts(h_, std::max(left, std::chrono::milliseconds(1)));
  }
  core::Result<std::optional<std::string>> Read() override { return ipc_.Read(); }
  core::Status Write(std::string_view msg) override { return ipc_.Write(msg); }

 private:
  HANDLE h_;
  StringIpc ipc_;
};

}  // namespace

std::unique_ptr<Frames> NewFrames(NativeConn h) { return std::make_unique<PipeFrames>(h); }

void CloseConn(NativeConn h) {
  pipe::Forget(h);
  ::CloseHandle(h);
}

}  // namespace ipc::client
