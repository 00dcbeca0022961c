#pragma once
// The six actions of the sign-in socket. One object per action, shared by
// every connection; any number of connections may call them at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "crypto/protector.h"
#include "ipc/records.h"

namespace ipc::handler {

// Records an activity event sent by the sign-in component.
class AddActivityHandler final : public IHandler {
 public:
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;
};

// Marks an error so that the next log report goes out.
class CheckLoginHandler final : public IHandler {
 public:
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;
};

// {"ready": whether the master key is loaded}.
class CheckMasterKeyHandler final : public IHandler {
 public:
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;
};

// {"ready": whether a cloud session is established}.
class CheckWebsocketConnectedHandler final : public IHandler {
 public:
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;
};

// The device's random key as base64, for signed-in connections. The
// decrypted key lives in a Protector only while requests use it: the first
// of overlapping requests decrypts it, the last one's AfterHandle wipes it,
// together with the copies in the response.
class GetRandomKeyHandler final : public IHandler {
 public:
  void AfterHandle(Response& resp) override;
  Response Handle(std::string_view rawData) override;

  // Test view: references held and whether a key is in memory.
  uint32_t RefCountForTest();
  bool HoldsKeyForTest();
  int DecryptionsForTest();

 private:
  std::mutex mux;
  std::unique_ptr<crypto::Protector> randomKey;
  uint32_t refCnt = 0;
  int decryptions = 0;
};

// Switches the cloud link off (after the session has ended) or on (once a
// session is up again). The waits end when `stop` fires; the answer is then
// a failure and the connection is closed by the stopping server.
class SetConnectedHandler final : public IHandler {
 public:
  explicit SetConnectedHandler(std::stop_token stop) : stop_(std::move(stop)) {}
  void AfterHandle(Response&) override {}
  Response Handle(std::string_view rawData) override;

 private:
  std::stop_token stop_;
};

}  // namespace ipc::handler
