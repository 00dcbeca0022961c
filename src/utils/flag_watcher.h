#pragma once
// Named boolean flags that one thread sets and others read or wait on.
// Waits poll every 100 ms and end on their limit or their token.
#include <chrono>
#include <initializer_list>
#include <shared_mutex>
#include <stop_token>
#include <unordered_map>

namespace utils {

enum Flag : int {
  VerifierDbReady = 0,
  MasterKeyReady = 1,
  DeviceStatusReady = 2,
  WebsocketConnected = 3,
  DisconnectedMock = 4,
};

class FlagWatcher {
 public:
  static constexpr std::chrono::milliseconds sleepTime{100};

  void Set(std::initializer_list<int> flags);
  void Set(int flag) { Set({flag}); }
  void Unset(std::initializer_list<int> flags);
  void Unset(int flag) { Unset({flag}); }
  bool Get(int flag) const;
  // True once the flag equals `expect`; false on time-out or cancellation.
  // A negative `timeout` means no limit.
  bool Wait(int flag, bool expect, std::stop_token abortCtx, std::chrono::milliseconds timeout);

  void ResetForTest();

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<int, bool> flags_;
};

FlagWatcher& GlobalWatcher();

}  // namespace utils
