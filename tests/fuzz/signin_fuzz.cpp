// The sign-in socket as a client writes to it: the byte stream cut into
// frames, each frame as a request envelope, its data as every handshake and
// action record, and the encrypted stage that wraps frames after sign-in.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "ipc/channel.h"
#include "ipc/records.h"

namespace {

template <typename T>
void RoundTrip(std::string_view data) {
  auto v = core::json::Decode<T>(data);
  if (!v) return;
  const std::string first = core::json::Encode(*v);
  auto again = core::json::Decode<T>(first);
  FUZZ_CHECK(again);
  FUZZ_CHECK(core::json::Encode(*again) == first);
}

ipc::EncryptedChannel& Stage() {
  static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static std::unique_ptr<ipc::EncryptedChannel> stage = [] {
    auto s = ipc::EncryptedChannel::New(key);
    FUZZ_CHECK(s);
    return std::move(*s);
  }();
  return *stage;
}

void Frame(const std::string& frame) {
  // Without the key nobody makes a frame that opens.
  FUZZ_CHECK(!Stage().Read(frame));
  auto req = ipc::DecodeRequest(frame);
  if (!req) return;
  using namespace ipc;
  RoundTrip<AuthRequest>(req->Data);
  RoundTrip<ExchangePartialKeyRequest>(req->Data);
  RoundTrip<ChallengeKeyRequest>(req->Data);
  RoundTrip<DoubleCheckRequest>(req->Data);
  RoundTrip<AddActivityRequest>(req->Data);
  RoundTrip<CheckLoginRequest>(req->Data);
  RoundTrip<GetRandomKeyRequest>(req->Data);
  RoundTrip<SetConnectedRequest>(req->Data);
  // What a client would send for it decodes to the same action.
  auto data = core::json::Parse(req->Data);
  auto back = ipc::DecodeRequest(ipc::EncodeRequest(req->Action, data ? &*data : nullptr));
  FUZZ_CHECK(back && back->Action == req->Action);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // more than the socket holds unread
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  ipc::StringIpc in(fds[0], ipc::kFrameSeparator);
  while (true) {
    auto frame = in.Read();
    if (!frame || !*frame) break;
    Frame(**frame);
  }
  ::close(fds[0]);
  return 0;
}
